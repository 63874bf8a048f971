#include <fxglib.h>
#include <fxsecret.h>
#include <netinet/in.h>
#include <fx/remote.hpp>
