#pragma once

#include <chrono>
#include <thread>

namespace orlix_mail::testing_support {

// Waits for a condition that another thread brings about; the cap keeps a broken test finite.
template <class F>
bool eventually(F f, int tries = 2000,
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  for (int i = 0; i < tries; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

}  // namespace orlix_mail::testing_support
