// A private temporary folder for one test, under $TMPDIR (else /tmp), removed with the value.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace orlix_test {

// The folder temporary files go in: $TMPDIR when set and not empty, else /tmp.
inline std::filesystem::path temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : "/tmp";
}

// The first folder on the way to `path` (itself included when it is one) that other users cannot
// enter, or empty when all are open. A test that has another user (Dovecot's, nobody) reach its
// files needs every folder from / down to them open; a checkout under /root (0700) is not.
inline std::string closed_to_others(const std::filesystem::path& path) {
  std::error_code ec;
  const auto whole = std::filesystem::absolute(path, ec);
  std::filesystem::path at;
  for (const auto& part : whole) {
    at /= part;
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    if ((st.st_mode & S_IXOTH) == 0) return at.string();
  }
  return {};
}

class TempDir {
 public:
  // `prefix` names the folder ("{prefix}-XXXXXX"), so a leftover shows whose it was. `path` stays
  // empty when the folder could not be made.
  explicit TempDir(std::string_view prefix = "orlix-test") {
    std::string pattern = (temp_root() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (path.empty()) return;
    // A worker thread that just ended may still be closing its files.
    std::error_code ec;
    for (int i = 0;
         i < 3 && std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1); ++i) {
    }
  }

  std::filesystem::path path;
};

}  // namespace orlix_test
