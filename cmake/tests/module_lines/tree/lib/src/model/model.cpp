#include <cxxabi.h>
#include <linux/types.h>
#include <fx/model.hpp>
