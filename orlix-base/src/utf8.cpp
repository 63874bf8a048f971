/*
 * Checks, repairs and trims UTF-8 text and encodes single code points. lead_of() holds the rules
 * for well-formed sequences; sequence_length() and invalid_length() apply them at one position,
 * and the checking, repairing and white space functions step through the text with these. Both
 * read s[i] unchecked, so i must lie inside the text. Runs of ASCII are skipped eight bytes at a
 * time when checking and repairing.
 */
#include "orlix_base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace orlix_base::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// What a lead byte asks of the bytes after it: how many, and the range of the first one.
struct Lead {
  std::size_t need = 0;  // 0: not a lead byte of a multi-byte sequence
  unsigned char lo = 0x80, hi = 0xBF;
};

// The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and values
// above U+10FFFF (after F4). ED must be tested before the wider E1 to EF range. Continuation
// bytes, C0, C1 and F5 up get need 0.
Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  return {};
}

// The code point of the valid n-byte sequence at s[i] (n from sequence_length).
char32_t code_point(std::string_view s, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E2 82 AC goes
  // 0x2, 0x82, 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// The Unicode White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Past the ASCII bytes at s[i], eight at a time: most text is ASCII.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A high bit somewhere in the word ends the fast loop; the byte loop then finds the exact
    // place.
    if (w & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

// Length of the maximal prefix of an ill-formed sequence at i (at least 1).
std::size_t invalid_length(std::string_view s, std::size_t i) {
  // E2 82 41 gives 2, as 41 breaks off a good start; ED A0 gives 1, as A0 is already out of range
  // after ED.
  const Lead l = lead_of(static_cast<unsigned char>(s[i]));
  std::size_t n = 1;
  for (std::size_t k = 0; k < l.need && i + n < s.size(); ++k, ++n) {
    const auto d = static_cast<unsigned char>(s[i + n]);
    if (k == 0 ? (d < l.lo || d > l.hi) : !cont(d)) break;
  }
  return n;
}

std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const Lead l = lead_of(c);
  // The last byte needed is s[i + l.need], so a sequence cut off by the end of the text is
  // invalid.
  if (l.need == 0 || i + l.need >= s.size()) return 0;
  const auto d = static_cast<unsigned char>(s[i + 1]);
  if (d < l.lo || d > l.hi) return 0;
  for (std::size_t k = 2; k <= l.need; ++k)
    if (!cont(static_cast<unsigned char>(s[i + k]))) return 0;
  return l.need + 1;
}

bool valid(std::string_view s) {
  for (std::size_t i = skip_ascii(s, 0); i < s.size(); i = skip_ascii(s, i)) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_valid(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending valid run
  std::size_t i = 0;
  while ((i = skip_ascii(s, i)) < s.size()) {
    const std::size_t n = sequence_length(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out.append(kReplacement);
    i += invalid_length(s, i);
    run = i;
  }
  // The tail after the last replacement, or the whole text when nothing was invalid.
  out.append(s.substr(run));
}

std::string make_valid(std::string_view s) {
  std::string out;
  // Only a first guess: one invalid byte grows to the three of U+FFFD.
  out.reserve(s.size());
  append_valid(out, s);
  return out;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const std::size_t n = sequence_length(s, i);
  return n != 0 && white_space(code_point(s, i, n)) ? n : 0;
}

std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, as the highest White_Space character is U+3000. The length must equal
  // n, so that the character ends exactly at end, not before or past it.
  for (std::size_t n = 1; n <= 3 && n <= end; ++n)
    if (white_space_at(s, end - n) == n) return n;
  return 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = white_space_at(s, b);
    if (n == 0) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t n = white_space_before(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

void append_code_point(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orlix_base::utf8
