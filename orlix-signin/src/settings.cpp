#include "orlix_signin/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "orlix_about/identifier.hpp"
#include "orlix_base/fd.hpp"
#include "orlix_base/file.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_signin/launch.hpp"

namespace orlix_signin::settings {
namespace {

using orlix_base::fail;
using orlix_base::Fd;
namespace fs = std::filesystem;

// Damaged files kept beside the settings: "settings.json.bad", then ".bad.1" to ".bad.9".
constexpr int kKeptDamaged = 10;

constexpr char kNotForWindow[] = "That setting is not available to the window.";

enum class ReadKind { Ok, Missing, Failed };
struct Read {
  ReadKind kind = ReadKind::Ok;
  std::string text;
  std::string error;
};

Read read_file(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {ReadKind::Missing, "", ""};
    return {ReadKind::Failed, "", std::strerror(errno)};
  }
  Read r;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = {ReadKind::Failed, "", std::strerror(errno)};
      break;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

std::optional<Map> parse_object(const std::string& text) {
  Map m = Map::parse(text, nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded() || !m.is_object()) return std::nullopt;
  return m;
}

std::string errno_text() {
  return std::strerror(errno);
}

// Private from the first byte on: the file holds the suite account's token.
Result<void> write_whole(const fs::path& path, const std::string& text) {
  return orlix_base::replace_file(path, text, orlix_base::FileMode::private_file(),
                                  path.filename().string() + ".part-");
}

// An advisory lock on "settings.json.lock", held for one read-modify-write. flock belongs to
// the open file, so writers on other threads and in other copies of the program take turns.
Result<Fd> lock_settings(const fs::path& path) {
  const fs::path lock_path = fs::path(path).concat(".lock");
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno_text());
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail(errno_text());
  return fd;
}

// Moves the damaged file to the first free kept name; a kept copy is never replaced. It may
// hold the suite token, so it is made private first, through its own descriptor: a chmod by
// name would follow a link planted in its place.
Result<void> keep_damaged(const fs::path& path) {
  {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
      if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text());
    } else if (errno != ELOOP) {  // a link is moved aside as it is, its target left alone
      return fail(errno_text());
    }
  }
  for (int i = 0; i < kKeptDamaged; ++i) {
    fs::path kept = fs::path(path).concat(".bad");
    if (i > 0) kept.concat("." + std::to_string(i));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
      return {};
    if (errno != EEXIST) return fail(errno_text());
  }
  return fail(
      "The settings file cannot be read, and ten damaged copies are already kept beside it.");
}

bool ui_key(std::string_view key) {
  if (!key.starts_with("ui.")) return false;
  const std::string_view rest = key.substr(3);
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> settings_path() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("Failed to resolve app config dir: unknown path");
    base = fs::path(home) / ".config";
  }
  const fs::path dir = base / orlix_about::kApplicationId;
  // Each missing folder is made private whatever the umask (mkdir's mode is only narrowed by
  // it); one that is there keeps its mode.
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built == built.root_path() || built.empty()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fmt::format("Failed to create app config dir: {}", std::strerror(errno)));
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(fmt::format("Failed to create app config dir: {}", std::strerror(ENOTDIR)));
  return dir / "settings.json";
}

Map read_at(const fs::path& path) {
  const Read r = read_file(path);
  if (r.kind != ReadKind::Ok) return Map::object();
  return parse_object(r.text).value_or(Map::object());
}

Result<void> set_at(const fs::path& path, const std::string& key, const Map& value) {
  ORLIX_TRY_ASSIGN(const Fd lock, lock_settings(path));
  const Read r = read_file(path);
  if (r.kind == ReadKind::Failed) return fail(r.error);
  Map map = Map::object();
  if (r.kind == ReadKind::Ok) {
    if (auto parsed = parse_object(r.text)) {
      map = std::move(*parsed);
    } else {
      // Keep what could not be read, so the user's token and settings can still be recovered.
      ORLIX_TRY(keep_damaged(path));
    }
  }
  if (value.is_null())
    map.erase(key);
  else
    map[key] = value;
  std::string text;
  try {
    text = map.dump(2, ' ', false, Map::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return write_whole(path, text);
}

Map read() {
  auto p = settings_path();
  if (!p) return Map::object();
  return read_at(*p);
}

Map get(const std::string& key) {
  const Map m = read();
  const auto it = m.find(key);
  return it == m.end() ? Map() : *it;
}

Result<void> set(const std::string& key, const Map& value) {
  ORLIX_TRY_ASSIGN(const fs::path p, settings_path());
  return set_at(p, key, value);
}

bool window_may_read(std::string_view key) {
  return key == "uiTheme" || key == "titlebar" || key == "viewPrefs" || key == "accountName" ||
         key == "accountSite" || key == "accountState" || key == "accountCache" || ui_key(key);
}

bool window_may_write(std::string_view key) {
  return key != "accountSite" && window_may_read(key);
}

Result<Map> window_get(const std::string& key) {
  if (!window_may_read(key)) return fail(kNotForWindow);
  return get(key);
}

Result<void> window_set(const std::string& key, const Map& value) {
  if (!window_may_write(key)) return fail(kNotForWindow);
  return set(key, value);
}

Result<void> open_in_browser(std::string_view address) {
  const std::string_view a = orlix_base::utf8::trim_white_space(address);
  auto refuse = [] { return fail("Only a secure web address can be opened"); };
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return refuse();
  }
  std::string_view rest;
  bool loopback = false;
  if (a.starts_with("https://")) {
    rest = a.substr(8);
  } else if (a.starts_with("http://127.0.0.1:")) {
    rest = a.substr(7);
    loopback = true;
  } else {
    return refuse();
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('\\') != std::string_view::npos)
    return refuse();
  if (loopback) {
    const std::string_view port = authority.substr(std::string_view("127.0.0.1:").size());
    if (port.empty() || port.size() > 5) return refuse();
    unsigned number = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refuse();
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < 1 || number > 65535) return refuse();
  }
  auto started = launch("xdg-open", {std::string(a)});
  if (!started) return fail(fmt::format("Could not open the browser: {}", started.error()));
  return {};
}

}  // namespace orlix_signin::settings
