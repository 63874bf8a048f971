#include <fx/store.hpp>
#include <tool/own.hpp>
