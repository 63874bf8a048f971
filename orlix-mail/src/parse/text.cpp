#include "text.hpp"

#include "orlix_base/utf8.hpp"

namespace orlix_mail::parse::detail {

namespace utf8 = orlix_base::utf8;
namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3)
    return 0;  // no other lead byte starts a space
  // Decoded strictly: raw header bytes may be ill-formed, and a loose read would take E2 80 C0
  // for U+2000 and trim away bytes that are no white space.
  return utf8::white_space_at(s, i);
}

std::string latin1_where_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      utf8::append_code_point(out, static_cast<unsigned char>(s[i]));
      ++i;
    }
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s)
    if (!continuation(c)) ++n;
  return n;
}

}  // namespace orlix_mail::parse::detail
