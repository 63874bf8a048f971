// The program file that an update replaces and a restart runs.
#pragma once

#include <filesystem>

namespace webshell::detail {

// The running executable's path, read once when the first caller asks; call it at start,
// before an update can replace the file behind /proc/self/exe. Empty when it cannot be told.
const std::filesystem::path& executable_at_start();

// $APPIMAGE when set and not empty (the one file a packaged copy can replace), else the
// executable resolved at start.
std::filesystem::path running_image();

}  // namespace webshell::detail
