// The engine's name for the base library's json header.
#pragma once

#include "orlix_base/json.hpp"
