// ASCII case, for protocol words and names: only A-Z and a-z change, every other byte (UTF-8
// included) stays as it is. And the trims of ASCII blanks around such words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orlix_base::ascii {

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// Trims, each named by what it takes off both ends. Unicode White_Space is utf8::trim_white_space.

// Spaces and tabs: the blanks around a protocol word or a header's parameter.
std::string_view trim_space_tab(std::string_view s);
// Spaces, tabs, CR and LF: what a text field typed in a form may carry around it.
std::string_view trim_space_tab_cr_lf(std::string_view s);
// What C's isspace takes in the C locale: space, tab, LF, VT, FF and CR.
std::string_view trim_c_space(std::string_view s);

}  // namespace orlix_base::ascii
