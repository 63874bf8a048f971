#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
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

// Whether the thread `tid` of this process sleeps in a futex wait, as it does on a held mutex or
// condition variable: what a test waits for before it releases what that thread queues behind.
inline bool waits_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  std::getline(in, where);
  return where.starts_with("futex");
}

}  // namespace orlix_mail::testing_support
