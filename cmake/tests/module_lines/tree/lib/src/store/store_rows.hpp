#pragma once
#include <fxmime.h>
