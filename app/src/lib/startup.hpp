// Start-up: the display backend choice, the window application with its plug-ins and shared
// state, the configuration built on its own thread, and the setup step that opens the mail
// service and registers the bridge host program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "orlix_mail/result.hpp"
#include "webshell/app.hpp"

namespace orlixmail {

// The process entry: runs the program and ends the process with its status.
int main();

// Builds and runs the application; ends the process when the event loop ends (nothing of the
// program is torn down: the mail service's threads end with the process).
[[noreturn]] void run();

struct StartOptions {
  std::function<webshell::Config()> context;  // the built-in configuration when empty
  std::size_t stack_size = std::size_t{8} << 20;
  // After the setup step succeeded, on the main thread (the window exists).
  std::function<void(webshell::AppHandle)> ready;
  // Tests: the plug-ins in place of the program's own three (file dialogs, process exit and
  // restart, self-update), for a restart that must not replace the test program.
  std::function<std::vector<webshell::Plugin>()> plugins;
};

// run() apart from ending the process: answers the exit status, after writing the failure line
// on standard error when start-up fails (status 101); 0 before any window when another copy
// runs on the profile, which was asked to raise its window (lib/one_copy.hpp).
int start(const StartOptions& options);

// Builds the configuration on a thread of its own with the given stack size, and waits for it.
// "unable to create thread with 8MiB stack: {e}"; "building the generated application context
// panicked during creation: {e}".
orlix_mail::Result<webshell::Config> build_context(std::size_t stack_size,
                                                   const std::function<webshell::Config()>& make);

// The bridge host program "orlix-mail-host" beside the running executable.
// "The bridge program is missing; it should be at {path}."
orlix_mail::Result<std::filesystem::path> host_path();
// The same beside a given executable path.
orlix_mail::Result<std::filesystem::path> host_path_beside(const std::filesystem::path& exe);

}  // namespace orlixmail
