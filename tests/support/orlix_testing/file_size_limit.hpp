// A write that fails half-way: the files this process writes may not grow past a limit while
// a step runs.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace app_test {

// Runs f under the limit and answers what it answers; SIGXFSZ goes to on_signal meanwhile.
template <class F>
auto under_file_size_limit(rlim_t bytes, F f, sighandler_t on_signal = SIG_IGN) {
  struct rlimit before {};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const sighandler_t old_handler = ::signal(SIGXFSZ, on_signal);
  struct rlimit small = before;
  small.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto out = f();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  return out;
}

}  // namespace app_test
