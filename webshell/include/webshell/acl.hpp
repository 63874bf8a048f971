// Access rules for the framework's own commands ("plugin:window|minimize"): a command passes
// only when a grant names its key for a window label pattern that matches the calling window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webshell {

struct Grant {
  std::string key;                   // "plugin:" area "|" command
  std::vector<std::string> windows;  // label patterns; "*" matches any run of characters
};

bool label_matches(std::string_view pattern, std::string_view label);
bool allowed(const std::vector<Grant>& grants, std::string_view key, std::string_view label);

// The text a refused call answers.
std::string refused_text(std::string_view key);

}  // namespace webshell
