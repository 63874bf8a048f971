// The pending suite sign-in: shared state that holds at most one open loopback listener between
// the sign-in's "begin" and "await" commands. Registered empty at start-up.
#pragma once

#include <mutex>

namespace orlixmail::account {

struct PendingSignIn {
  std::mutex lock;  // guards the listener the suite sign-in keeps here
};

}  // namespace orlixmail::account
