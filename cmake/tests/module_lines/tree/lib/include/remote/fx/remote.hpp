#pragma once
#include <fx/model.hpp>
