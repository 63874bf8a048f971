/*
 * Reads the colon-separated desktop list from the environment, drops it whole unless it is
 * well-formed UTF-8, and matches its entries against given names.
 */
#include "desktops.hpp"

#include <cstdint>
#include <cstdlib>

namespace orlix_platform::detail {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; a stray continuation byte, or 0xf8 and
    // above, gives 0 and fails.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The mask keeps the lead byte's payload: 0x1f for two bytes, 0x0f for three, 0x07 for four.
    std::uint32_t cp = n == 1 ? c : c & (0x3f >> (n - 1));
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

std::string desktop_list() {
  const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view v = raw ? raw : "";
  return valid_utf8(v) ? std::string(v) : std::string();
}

bool has_entry(std::string_view desktops, std::initializer_list<std::string_view> names) {
  std::size_t start = 0;
  // An empty list or a trailing ":" gives one last empty piece, which matches nothing.
  while (start <= desktops.size()) {
    std::size_t end = desktops.find(':', start);
    if (end == std::string_view::npos) end = desktops.size();
    std::string_view piece = desktops.substr(start, end - start);
    if (!piece.empty())
      for (std::string_view name : names)
        if (ascii_iequal(piece, name)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace orlix_platform::detail
