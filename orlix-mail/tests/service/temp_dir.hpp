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
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

}  // namespace orlix_mail::testing_support
