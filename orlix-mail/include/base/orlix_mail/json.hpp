// The engine spells the base library's JSON reader and writer as its own.
#pragma once

#include "orlix_base/json.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail {

namespace json = orlix_base::json;

}  // namespace orlix_mail
