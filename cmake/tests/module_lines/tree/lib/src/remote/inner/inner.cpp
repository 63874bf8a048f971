#include "inner.hpp"
#include <fx/inner.hpp>
