// Drives a real window in tests: waits for its page to load, runs a script in it and hands the
// result back on the main loop. For tests only.
#pragma once

#include <functional>
#include <string>

#include "webshell/app.hpp"

namespace webshell::testing {

// A throw-away HOME, in-memory GSettings and no portal, before GTK starts. Once per process.
void prepare_environment();

// Whether GTK can open the display (false: the test should skip).
bool display_available();

using ScriptDone = std::function<void(Result<std::string> json, AppHandle app, Window window)>;

// Once the window's page has finished loading, runs body (the body of an async JavaScript
// function) in it and calls done with JSON.stringify of its value, or the script's error.
// If the script has not answered after `seconds` (two minutes unless given), calls done with
// an error saying so and ends the application with status 99; the cancelled script's own
// late answer is then dropped.
void after_load(AppHandle app, const std::string& label, std::string body, ScriptDone done,
                int seconds = 120);

// Sends the window the delete event that a window manager's Close (or Alt+F4) gives it. Main
// thread.
void send_delete(const Window& window);

// Runs body in the window's page now (main thread).
void run_script(Window window, std::string body, std::function<void(Result<std::string>)> done);

// The window's WM_CLASS as the X server holds it: the instance and the class, each ended by NUL.
std::string wm_class(GtkWindow* window);

}  // namespace webshell::testing
