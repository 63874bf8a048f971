/*
 * Picks words out of the request line and decodes query values without rejecting malformed input:
 * invalid bytes and incomplete escapes pass through unchanged.
 */
#include "text.hpp"

#include "orlix_base/utf8.hpp"

namespace orlix_signin::text {
namespace {

namespace utf8 = orlix_base::utf8;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view nth_word(std::string_view s, std::size_t n) {
  std::size_t start = std::string_view::npos;
  std::size_t seen = 0;
  // The index also takes the value s.size(), so a word touching the end is closed: in "GET /x"
  // word 1 starts at 4 and closes at 6.
  for (std::size_t i = 0; i <= s.size();) {
    std::size_t len = 1;
    bool space = true;  // the end of the text closes a word like white space
    if (i < s.size()) {
      len = utf8::sequence_length(s, i);
      space = utf8::white_space_at(s, i) != 0;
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
