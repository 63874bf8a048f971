// The engine's name for the base library's result header.
#pragma once

#include "orlix_base/result.hpp"
