// The engine spells the base library's result types as its own.
#pragma once

#include "orlix_base/result.hpp"

namespace orlix_mail {

using orlix_base::Err;
using orlix_base::fail;
using orlix_base::fail_with;
using orlix_base::ok;
using orlix_base::Result;
using orlix_base::Status;

}  // namespace orlix_mail
