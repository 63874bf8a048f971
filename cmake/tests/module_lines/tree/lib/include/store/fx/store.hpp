#pragma once
#include <fx/model.hpp>
#include <vector>
