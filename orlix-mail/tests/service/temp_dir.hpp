#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace orlix_mail::testing_support {

// A folder under /tmp removed with the value.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/orlix-service-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // A worker thread that just ended may still be closing its SQLite files.
    std::error_code ec;
    for (int i = 0;
         i < 3 && std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1); ++i) {
    }
  }
  std::filesystem::path path;
};

}  // namespace orlix_mail::testing_support
