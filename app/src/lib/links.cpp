#include "lib/links.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "orlix_base/utf8.hpp"
#include "orlix_signin/launch.hpp"

namespace orlixmail {

namespace fs = std::filesystem;

namespace {

constexpr char kNotWeb[] = "Only web addresses can be opened from here.";

bool starts_with_lower(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Blanks, controls, delete and the C1 controls (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b <= 32 || b == 127) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// A regular file whose folder we may write into, so the updater can rename a new one over it.
bool replaceable(const fs::path& file) {
  std::error_code ec;
  if (!file.is_absolute() || !fs::is_regular_file(file, ec)) return false;
  fs::path dir = file.parent_path();
  if (dir.empty()) return false;
  return ::access(dir.c_str(), W_OK) == 0;
}

bool under_usr(const fs::path& p) {
  auto it = p.begin();
  if (it == p.end() || *it != "/") return false;
  ++it;
  return it != p.end() && *it == "usr";
}

}  // namespace

orlix_base::Status open_url(std::string_view address) {
  const std::string_view trimmed = orlix_base::utf8::trim_white_space(address);
  if (!starts_with_lower(trimmed, "https://") && !starts_with_lower(trimmed, "http://"))
    return orlix_base::fail(kNotWeb);
  if (has_control(trimmed)) return orlix_base::fail(kNotWeb);
  auto started = orlix_signin::launch("xdg-open", {std::string(trimmed)});
  if (!started) return orlix_base::fail("Could not open the browser: " + started.error());
  return {};
}

bool can_update_in_place(const char* appimage, const std::optional<fs::path>& exe) {
  // An AppImage is the one file to replace; a set but unusable value is not a way in.
  if (appimage) return *appimage != '\0' && replaceable(fs::path(appimage));
  if (!exe) return false;
  return !under_usr(exe->lexically_normal()) && replaceable(*exe);
}

bool can_update_in_place() {
  std::optional<fs::path> exe;
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) exe = std::move(p);
  return can_update_in_place(std::getenv("APPIMAGE"), exe);
}

}  // namespace orlixmail
