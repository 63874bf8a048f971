// Capability tests on what a server announced, by whole token: "XIDLE" is not "IDLE".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orlix_base/ascii.hpp"

namespace orlix_mail {

// The token a capability text stands for: "IDLE" for both "IDLE" and ATOM("IDLE"), and
// "AUTH=PLAIN" for AUTH("PLAIN") (the session keeps them in that form).
inline std::string capability_token(std::string_view text) {
  const auto inner = [&](std::string_view head) -> std::optional<std::string_view> {
    if (text.size() < head.size() + 3 ||
        !orlix_base::ascii::iequals(text.substr(0, head.size()), head))
      return std::nullopt;
    if (text.substr(head.size(), 2) != "(\"" || text.substr(text.size() - 2) != "\")")
      return std::nullopt;
    return text.substr(head.size() + 2, text.size() - head.size() - 4);
  };
  if (auto a = inner("ATOM")) return std::string(*a);
  if (auto a = inner("AUTH")) return "AUTH=" + std::string(*a);
  return std::string(text);
}

// Whether one of the announced capabilities is `word`, compared ASCII case-insensitively.
template <class Texts>
bool announces(const Texts& announced, std::string_view word) {
  for (const auto& t : announced) {
    if (orlix_base::ascii::iequals(capability_token(t), word)) return true;
  }
  return false;
}

}  // namespace orlix_mail
