// The self-update offer (the window function checkForUpdates); its own change fills this
// in. Until then it defines nothing and starts nothing.
