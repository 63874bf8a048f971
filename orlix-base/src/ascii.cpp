/*
 * Trims blanks off both ends of a view without copying: the result points into the caller's text,
 * and all-blank input gives an empty view.
 */
#include "orlix_base/ascii.hpp"

namespace orlix_base::ascii {
namespace {

template <class Blank>
std::string_view trim_if(std::string_view s, Blank blank) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view trim_space_tab(std::string_view s) {
  return trim_if(s, [](char c) { return c == ' ' || c == '\t'; });
}

std::string_view trim_space_tab_cr_lf(std::string_view s) {
  return trim_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

std::string_view trim_c_space(std::string_view s) {
  // The range from '\t' to '\r' also covers line feed, vertical tab and form feed.
  return trim_if(s, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace orlix_base::ascii
