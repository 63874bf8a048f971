// Diagnostics: one line on standard error, prefixed "orlix-mail: ". Never pass a secret.
#pragma once

#include <string_view>

namespace orlix_base {

void diag(std::string_view line);

}  // namespace orlix_base
