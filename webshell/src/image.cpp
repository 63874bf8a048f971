/*
 * Finds the file the program runs from, keeping the executable's path from the first call on.
 */
#include "image.hpp"

#include <cstdlib>
#include <system_error>

namespace webshell::detail {

const std::filesystem::path& executable_at_start() {
  static const std::filesystem::path exe = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failure is kept as well; later calls do not try again.
    return ec ? std::filesystem::path() : p;
  }();
  return exe;
}

std::filesystem::path running_image() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  return executable_at_start();
}

}  // namespace webshell::detail
