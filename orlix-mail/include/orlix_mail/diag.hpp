// The engine's name for the base library's diag header.
#pragma once

#include "orlix_base/diag.hpp"
