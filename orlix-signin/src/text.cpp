#include "text.hpp"

namespace orlix_signin::text {
namespace {

bool cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Bytes that follow a lead byte, and the allowed range of the first of them.
struct Lead {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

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

// Length of the valid sequence at i, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const Lead l = lead_of(c);
  if (l.need == 0 || i + l.need >= s.size()) return 0;
  const auto d = static_cast<unsigned char>(s[i + 1]);
  if (d < l.lo || d > l.hi) return 0;
  for (std::size_t k = 2; k <= l.need; ++k)
    if (!cont(static_cast<unsigned char>(s[i + k]))) return 0;
  return l.need + 1;
}

// Length of the maximal prefix of an ill-formed sequence at i (at least 1).
std::size_t invalid_length(std::string_view s, std::size_t i) {
  const Lead l = lead_of(static_cast<unsigned char>(s[i]));
  std::size_t n = 1;
  for (std::size_t k = 0; k < l.need && i + n < s.size(); ++k, ++n) {
    const auto d = static_cast<unsigned char>(s[i + n]);
    if (k == 0 ? (d < l.lo || d > l.hi) : !cont(d)) break;
  }
  return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (n == 1) return c;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string make_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_length(s, i);
    }
  }
  return out;
}

std::string_view nth_word(std::string_view s, std::size_t n) {
  std::size_t start = std::string_view::npos;
  std::size_t seen = 0;
  for (std::size_t i = 0; i <= s.size();) {
    std::size_t len = 1;
    bool space = true;  // the end of the text closes a word like white space
    if (i < s.size()) {
      len = sequence_length(s, i);
      space = len != 0 && white_space(decode(s, i, len));
      if (len == 0) len = 1;  // an invalid byte belongs to a word
    }
    if (space && start != std::string_view::npos) {
      if (seen == n) return s.substr(start, i - start);
      ++seen;
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  return {};
}

std::string decode_query_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orlix_signin::text
