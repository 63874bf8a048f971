// The engine spells the base library's descriptor owner as its own.
#pragma once

#include "orlix_base/fd.hpp"

namespace orlix_mail {

using orlix_base::Fd;

}  // namespace orlix_mail
