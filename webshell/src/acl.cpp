/*
 * Decides whether a window label may use a key: allowed looks for grants with exactly that key and
 * tries their window patterns through label_matches, refusing when none fits.
 */
#include "webshell/acl.hpp"

namespace webshell {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only; backtracks to the last star.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character: "a*c" on "abcc" first pairs c too early, then
      // retries and matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool allowed(const std::vector<Grant>& grants, std::string_view key, std::string_view label) {
  for (const auto& g : grants) {
    if (g.key != key) continue;
    for (const auto& w : g.windows)
      if (label_matches(w, label)) return true;
  }
  return false;
}

std::string refused_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace webshell
