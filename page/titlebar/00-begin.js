// The suite's integrated caption: the page's top row becomes the window's title bar, with the
// desktop's buttons, icons and corner radius, dragging, double-click maximise and resize edges.
// Every step is best effort: whatever fails, the page starts, at worst with the system caption.
// The build joins the files of titlebar/ into shell/titlebar.js (join-main.cmake gives the
// order); this first one opens its private scope and 99-end.js closes it.
(function () {
  "use strict";
