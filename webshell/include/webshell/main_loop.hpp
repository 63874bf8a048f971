// Handing work to the GTK main loop, the one thread that may touch windows and web views.
#pragma once

#include <functional>

namespace webshell {

// Runs fn on the main loop soon, in the order of the calls. Safe from any thread; fn runs
// even when called from the main thread itself (never inline).
void on_main(std::function<void()> fn);

// Whether the calling thread is running the main loop now.
bool on_main_thread();

}  // namespace webshell
