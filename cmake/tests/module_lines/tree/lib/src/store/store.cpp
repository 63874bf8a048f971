#include <fxglib.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <fx/store.hpp>
#include "store_rows.hpp"
