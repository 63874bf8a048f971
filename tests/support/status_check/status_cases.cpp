// Cases for the exit status check: which ones run is chosen with --gtest_filter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST(Status, Passes) {
  SUCCEED();
}
TEST(Status, Skips) {
  GTEST_SKIP() << "skipped on purpose";
}
TEST(Status, Fails) {
  ADD_FAILURE() << "failed on purpose";
}
// Waits on its main thread until the stall watch ends the program.
[[gnu::noinline]] void wait_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
TEST(Status, Stalls) {
  wait_forever();
}
