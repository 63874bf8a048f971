// The engine's name for the base library's fd header.
#pragma once

#include "orlix_base/fd.hpp"
