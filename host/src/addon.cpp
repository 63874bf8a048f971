/*
 * Builds a stored ZIP in memory, finds a Thunderbird profile by reading profiles.ini under several
 * roots, and writes a package into that profile's extensions folder. Building, choosing and
 * installing are independent: install_addon takes the folder and the finished bytes as arguments.
 * Nothing is cached between calls, so each choice reads the disk again. Missing or unreadable
 * profile data gives no result, while a failed install gives a sentence.
 */
#include "orlix_host/addon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>

#include "orlix_about/identifier.hpp"
#include "orlix_base/fd.hpp"
#include "orlix_base/file.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_host {

namespace fs = std::filesystem;
using orlix_base::fail;
using orlix_base::Result;

namespace {

// Entry i is the remainder of the single byte i after eight shifts, which lets crc32 take a whole
// byte per step. For i = 128, seven shifts bring it to 1 and the eighth yields 0xEDB88320.
constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = crc_table();

// ZIP numbers are little-endian, so the low byte goes first whatever the machine's order: 0x0021
// is written as 21 00.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The day is in bits 0 to 4, the month in bits 5 to 8 and the years since 1980 above: 1 << 5 | 1.
// Being fixed, it lets equal entries give equal packages.
constexpr std::uint32_t kDosDate = 0x0021;  // 1 January 1980

struct Section {
  std::string name;
  std::map<std::string, std::string> keys;
  // Null means the key is absent, which differs from an empty value. The pointer lasts only as
  // long as the section.
  const std::string* get(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
};

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Sections stay in file order, even when names repeat; within one, the last value of a repeated
// key wins. Lines before the first section or without "=" are dropped. Only the first "=" splits,
// so "Path=a=b" gives "a=b".
std::vector<Section> parse_ini(std::string_view text) {
  std::vector<Section> sections;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(at, end - at));
    // After a last line without a line feed this passes text.size(), which ends the loop.
    at = end + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back({std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos || sections.empty()) continue;
    sections.back().keys[std::string(trim(line.substr(0, eq)))] =
        std::string(trim(line.substr(eq + 1)));
  }
  return sections;
}

bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// A folder or an unreadable file in its place is no error here, only no text.
std::optional<std::string> read_utf8(const fs::path& file) {
  orlix_base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked once the file is whole, since a character may straddle two reads.
  if (!orlix_base::utf8::valid(text)) return std::nullopt;
  return text;
}

}  // namespace

// The register starts as all ones and is inverted at the end, so empty input gives 0. Bytes are
// taken as unsigned to keep sign extension out of the register.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t r = 0xFFFFFFFFu;
  for (unsigned char b : bytes) r = (r >> 8) ^ kCrcTable[(r ^ b) & 0xFF];
  return ~r;
}

// Headers with their contents and the directory grow in separate buffers, because the directory
// follows all contents. There is no ZIP64 record, so counts and name lengths must fit 16 bits,
// sizes and offsets 32.
std::string xpi(const std::vector<XpiEntry>& entries) {
  std::string local;
  std::string central;
  for (const XpiEntry& e : entries) {
    // Taken before the header is appended, so it points at the header. After a first entry with a
    // 13-byte name and 100 bytes of contents, the second gets 30 + 13 + 100 = 143.
    const auto offset = static_cast<std::uint32_t>(local.size());
    const std::uint32_t crc = crc32(e.bytes);
    const auto size = static_cast<std::uint32_t>(e.bytes.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    put32(local, 0x04034B50);
    put16(local, 20);
    put16(local, 0);
    put16(local, 0);
    put16(local, 0);
    put16(local, kDosDate);
    put32(local, crc);
    // Stored contents are not compressed, so both size fields hold the same number.
    put32(local, size);
    put32(local, size);
    put16(local, name_len);
    put16(local, 0);
    local += e.name;
    local += e.bytes;

    // The directory record repeats the local header's CRC, sizes and name; the two must agree.
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += e.name;
  }
  std::string out = std::move(local);
  // Must be read before the directory is appended, as it marks where the directory starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// "Default" has two meanings: a folder in an Install section, the flag "1" in a Profile section.
// The Install folder wins if it exists; otherwise the Profile sections decide.
std::optional<fs::path> profile_from_ini(const fs::path& root) {
  auto text = read_utf8(root / "profiles.ini");
  if (!text) return std::nullopt;
  const std::vector<Section> sections = parse_ini(*text);

  for (const Section& s : sections) {
    if (!starts_with(s.name, "Install")) continue;
    if (const std::string* d = s.get("Default")) {
      fs::path p(*d);
      if (p.is_relative()) p = root / p;
      std::error_code ec;
      if (fs::is_directory(p, ec)) return p;
    }
    break;  // only the first installation section counts
  }

  const Section* chosen = nullptr;
  for (const Section& s : sections) {
    if (!starts_with(s.name, "Profile")) continue;
    // The first profile stands in when none is flagged as default.
    if (!chosen) chosen = &s;
    if (const std::string* d = s.get("Default"); d && *d == "1") {
      chosen = &s;
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const std::string* path = chosen->get("Path");
  if (!path) return std::nullopt;
  const std::string* relative = chosen->get("IsRelative");
  // Without IsRelative the path counts as relative to the root.
  if (relative && *relative == "0") return fs::path(*path);
  return root / *path;
}

bool thunderbird_runs_on(const fs::path& profile) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(profile / "lock", ec);
  if (ec) return false;
  std::string_view pid_text = target.native();
  const auto colon = pid_text.rfind(':');
  if (colon == std::string_view::npos) return false;
  pid_text.remove_prefix(colon + 1);
  if (!pid_text.empty() && pid_text.front() == '+') pid_text.remove_prefix(1);
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole rest must be a number. Zero and negative values are refused because kill would take
  // them as process groups.
  if (err != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  // Signal 0 only asks whether the process exists; EPERM means it does, but belongs to another
  // user.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<Profile> choose_profile() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  std::vector<Profile> listed;
  std::optional<fs::path> default_folder;
  for (const char* root : {".thunderbird", ".var/app/org.mozilla.Thunderbird/.thunderbird",
                           "snap/thunderbird/common/.thunderbird"}) {
    const fs::path dir = fs::path(home) / root;
    // The first root that names a default settles it. Later roots are still read, since a running
    // profile in them takes precedence.
    if (!default_folder) default_folder = profile_from_ini(dir);
    auto text = read_utf8(dir / "profiles.ini");
    if (!text) continue;
    for (const Section& s : parse_ini(*text)) {
      const std::string* path = s.get("Path");
      if (!starts_with(s.name, "Profile") || !path) continue;
      const std::string* relative = s.get("IsRelative");
      Profile p;
      p.folder = relative && *relative == "0" ? fs::path(*path) : dir / *path;
      const std::string* name = s.get("Name");
      p.name = name && !name->empty() ? *name : p.folder.filename().string();
      listed.push_back(std::move(p));
    }
  }
  // Set only after all roots are read, so profiles in different roots count together.
  const bool several = listed.size() > 1;
  for (Profile& p : listed) p.one_of_several = several;
  for (Profile& p : listed)
    if (thunderbird_runs_on(p.folder)) return std::move(p);
  if (!default_folder) return std::nullopt;
  // Looks the default up among the listed profiles to recover its Name.
  for (Profile& p : listed)
    if (p.folder == *default_folder) return std::move(p);
  // An Install default that names no profile section.
  return Profile{*default_folder, default_folder->filename().string(), several};
}

std::optional<fs::path> thunderbird_profile() {
  auto p = choose_profile();
  if (!p) return std::nullopt;
  return std::move(p->folder);
}

Result<bool> install_addon(const fs::path& profile, std::string_view package) {
  const fs::path folder = profile / "extensions";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // is_directory may fail with an error of its own; the last test keeps that error from being
  // replaced.
  if (!ec && !fs::is_directory(folder, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail("Could not open Thunderbird's add-on folder: " + ec.message());
  const fs::path file = folder / (std::string(orlix_about::kAddonId) + ".xpi");
  if (auto w = orlix_base::replace_file(file, package, orlix_base::FileMode::keep_existing(0644),
                                        ".orlix-addon-");
      !w)
    return fail("Could not put the add-on in Thunderbird: " + w.error());
  // lstat looks at the link itself: its target is text, not a file, so following it would fail.
  // Only the link's presence counts here; the process id is not read.
  struct stat st {};
  return ::lstat((profile / "lock").c_str(), &st) == 0;
}

}  // namespace orlix_host
