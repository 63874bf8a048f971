// The engine spells the base library's diagnostics line as its own.
#pragma once

#include "orlix_base/diag.hpp"

namespace orlix_mail {

using orlix_base::diag;

}  // namespace orlix_mail
