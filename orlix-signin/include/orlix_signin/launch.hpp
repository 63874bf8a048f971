// Starting a helper program (the system browser) without a shell and without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "orlix_base/result.hpp"

namespace orlix_signin {

// Runs program (looked up on PATH) with args, inheriting the standard streams; the child is
// reaped in the background so none is left behind. Fails with the operating system's text.
orlix_base::Result<void> launch(const std::string& program, const std::vector<std::string>& args);

}  // namespace orlix_signin
