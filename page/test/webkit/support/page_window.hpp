// The real page in a window of the framework, for the page's WebKitGTK tests and benchmarks:
// the window they open, and one run of a script in it with the commands answered by a handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "orlix_base/json.hpp"
#include "orlix_base/result.hpp"
#include "webshell/app.hpp"

namespace page_test {

// Answers one command of the page; false leaves it to the framework ("not found").
using Handler = std::function<bool(webshell::Invocation&)>;

// The program's window with the packed page under the program's policy, and the event grants
// its adapter needs; identifier keeps each program's web data apart.
webshell::Config page_config(std::string identifier = "org.orlixoffice.mail.page-test");

// Opens the window, answers its commands with handler, runs body (the body of an async
// function) once the page has loaded and answers the JSON value body returned. With settled,
// the window stays open after the script until settled() holds, checked every 20 ms for at most
// 30 s. A failure to start, a script error, a script still running after `seconds` or an
// answer that is not JSON is an error.
orlix_base::Result<orlix_base::json::Value> run_page(const webshell::Config& config,
                                                     Handler handler, const std::string& body,
                                                     std::function<bool()> settled = {},
                                                     int seconds = 120);

// Puts a press and release of a key on the window the way the X server's come, through GTK's own
// event dispatch: "Tab", "Shift+Tab" (which GDK reports as ISO_Left_Tab), "Shift+F10" or
// "Menu". False for another name or a closed window. Main thread.
bool press_key(const webshell::Window& window, const std::string& name);

// Puts a press and release of a mouse button (1 the first, 2 the middle one) at (x, y) of the
// web view (CSS pixels at zoom 1) on the window, through GTK's own event dispatch. False for a
// closed window or another button. Main thread.
bool click_at(const webshell::Window& window, double x, double y, unsigned button = 1);

// Answers the tests' own commands for real input on the invocation's window: "test_key" {key}
// presses a key by press_key, "test_click" {x, y, button (1 unless given)} the pointer by
// click_at. False for any other command. Main thread.
bool answer_input(webshell::Invocation& inv);

// The start of a page script: `until(test, tries)` checks test every 25 ms, up to tries times
// (this many unless given), and answers whether it held; `$` is document.getElementById.
std::string script_waits(int tries);

// A file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);

// A number member of a JSON object; 0 when missing or not a number.
double number(const orlix_base::json::Value& v, std::string_view key);

}  // namespace page_test
