/*
 * Turns HTML into plain text in one forward pass, keeping no tree or stack of open elements.
 * to_text cuts the input into text runs between tags and hands each to a Renderer, which decodes
 * the character references, collapses white space and gathers the output. Tags are cut before
 * references are decoded, so a decoded '<' is never mistaken for markup. Input is split only at
 * ASCII characters, which leaves multi-byte UTF-8 sequences whole. Unclosed constructs run to the
 * end of the input and are never an error.
 */
#include "html_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::html {

namespace ascii = orlix_base::ascii;
namespace utf8 = orlix_base::utf8;
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// find_entity searches by halves, so the rows must be sorted by name in byte order, capitals
// before small letters; names carry neither '&' nor ';'.
constexpr Entity kEntities[] = {
#include "html_entities.inc"
};

// The look-ahead stops once it has passed this count, so a name of 33 letters and digits is still
// looked up and a longer one stays as written.
constexpr std::size_t kLongestName = 32;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
using ascii::lower;

// Names are matched with their case. An empty answer means unknown, so a row with an empty text
// would count as no entity.
std::string_view find_entity(std::string_view name) {
  const auto* end = std::end(kEntities);
  const auto* it = std::lower_bound(std::begin(kEntities), end, name,
                                    [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it != end && it->name == name) return it->text;
  return {};
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a numeric reference after "&#" at s[i]; answers the index after ';', or 0 when there is
// no well-formed reference.
std::size_t numeric_reference(std::string_view s, std::size_t i, std::string& out) {
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  std::uint32_t cp = 0;
  // Once set, further digits are read but no longer added, so `cp` cannot overflow however long
  // the number is.
  bool too_big = false;
  std::size_t digits = 0;
  for (; i < s.size(); ++i, ++digits) {
    const int d = hex ? hex_value(s[i]) : (is_digit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    if (!too_big) {
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      if (cp > 0x10FFFF) too_big = true;
    }
  }
  // 0 can mean failure because a good reference ends at an index of at least 1. On failure `out`
  // has not been touched, so the caller can keep the source text.
  if (digits == 0 || i >= s.size() || s[i] != ';') return 0;
  if (too_big || cp == 0) cp = 0xFFFD;
  utf8::append_code_point(out, static_cast<char32_t>(cp));
  return i + 1;
}

// Skips to just past the '>' that ends a tag whose name ends at s[i]; quoted attribute values
// may hold '>'.
std::size_t end_of_tag(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == '>') return i + 1;
    // Quotes count only straight after a '=' and its blanks; a stray apostrophe elsewhere in the
    // tag cannot swallow the text behind it.
    if (c == '=') {
      ++i;
      while (i < s.size() && is_space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const auto close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) return s.size();
        i = close + 1;
      }
      // Goes round without a step, so that a '>' right after the '=' still ends the tag.
      continue;
    }
    ++i;
  }
  return s.size();
}

bool starts_with_name(std::string_view s, std::size_t i, std::string_view name) {
  if (s.size() - i < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (lower(s[i + k]) != name[k]) return false;
  const std::size_t after = i + name.size();
  // The name must end here, so "</header>" does not close a head.
  return after == s.size() || !is_alnum(s[after]);
}

// Where the raw contents of an element that started before s[i] end: the '<' of its end tag
// (or, for head, of a body start tag), or the end of the input.
std::size_t end_of_raw(std::string_view s, std::size_t i, std::string_view name) {
  for (; i < s.size(); ++i) {
    if (s[i] != '<' || i + 1 >= s.size()) continue;
    if (s[i + 1] == '/' && starts_with_name(s, i + 2, name)) return i;
    if (name == "head" && starts_with_name(s, i + 1, "body")) return i;
  }
  return s.size();
}

// Collects the output; whether a blank is needed is read off its last character, so no other state
// is carried between runs.
class Renderer {
 public:
  void text(std::string_view run) {
    // Decoding comes before the split into words, so a blank written as "&#32;" collapses like a
    // typed one.
    const std::string decoded = decode_references(run);
    std::size_t i = 0;
    while (i < decoded.size()) {
      while (i < decoded.size() && is_space(decoded[i])) ++i;
      if (i >= decoded.size()) break;
      std::size_t j = i;
      while (j < decoded.size() && !is_space(decoded[j])) ++j;
      // Each word gets a blank before it unless it opens the text or a line, so "a<b>b</b>"
      // becomes "a b".
      if (!out_.empty() && out_.back() != '\n') out_ += ' ';
      out_.append(decoded, i, j - i);
      i = j;
    }
  }
  void newline() { out_ += '\n'; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

// Decoded text is not read again: "&#38;lt;" gives "&lt;", not '<'.
std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    i = amp + 1;
    if (i < s.size() && s[i] == '#') {
      if (const std::size_t next = numeric_reference(s, i + 1, out)) {
        i = next;
        continue;
      }
      // Only the '&' is written; `i` already stands behind it, so the rest is copied as plain text
      // on the next round.
      out += '&';
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && j - i <= kLongestName && is_alnum(s[j])) ++j;
    // The ';' is required, which keeps a query such as "?a=1&copy=2" as written.
    if (j > i && j < s.size() && s[j] == ';') {
      const std::string_view text = find_entity(s.substr(i, j - i));
      if (!text.empty()) {
        out.append(text);
        i = j + 1;
        continue;
      }
    }
    out += '&';
  }
  return out;
}

std::string to_text(std::string_view s) {
  Renderer r;
  std::size_t i = 0;
  std::size_t run = 0;  // start of the current text run
  while (i < s.size()) {
    if (s[i] != '<' || i + 1 >= s.size()) {
      ++i;
      continue;
    }
    const char next = s[i + 1];
    const bool closing = next == '/';
    if (s.substr(i + 1, 3) == "!--") {
      r.text(s.substr(run, i - run));
      const auto end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      run = i;
      continue;
    }
    if (next == '!' || next == '?') {
      r.text(s.substr(run, i - run));
      const auto end = s.find('>', i + 2);
      i = end == std::string_view::npos ? s.size() : end + 1;
      run = i;
      continue;
    }
    const std::size_t name_start = i + (closing ? 2 : 1);
    if (name_start >= s.size() || !is_alpha(s[name_start])) {
      ++i;  // a '<' that opens no tag is text
      continue;
    }
    r.text(s.substr(run, i - run));
    std::size_t name_end = name_start;
    std::string name;
    // The stored name stops at 17 characters, longer than any tag compared below, so a cut name
    // cannot match one by chance.
    while (name_end < s.size() && is_alnum(s[name_end]) && name.size() <= 16)
      name += lower(s[name_end++]);
    while (name_end < s.size() && is_alnum(s[name_end])) ++name_end;
    i = end_of_tag(s, name_end);
    if (name == "br" || (closing && name == "p")) r.newline();
    if (!closing && (name == "head" || name == "style" || name == "script" || name == "template")) {
      // The contents are jumped over, not parsed. When a body start tag ended the head, `i` stays
      // on its '<' and the main loop reads it as a normal tag.
      i = end_of_raw(s, i, name);
      if (i < s.size() && s[i + 1] == '/') i = end_of_tag(s, i + 2);
    }
    run = i;
  }
  r.text(s.substr(run));
  return r.take();
}

}  // namespace orlix_mail::html
