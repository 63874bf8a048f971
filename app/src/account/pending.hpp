// The pending suite sign-in: shared state that holds at most one open loopback listener between
// the sign-in's "begin" and "await" commands. Registered empty at start-up.
#pragma once

#include <mutex>
#include <optional>

#include "orlix_signin/listener.hpp"

namespace orlixmail::account {

struct PendingSignIn {
  std::mutex lock;  // held only to replace, take or close the listener, steps that cannot fail
  std::optional<orlix_signin::Listener> listener;
};

}  // namespace orlixmail::account
