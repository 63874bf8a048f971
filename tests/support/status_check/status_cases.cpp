// Cases for the exit status check: which ones run is chosen with --gtest_filter.
#include <gtest/gtest.h>

TEST(Status, Passes) {
  SUCCEED();
}
TEST(Status, Skips) {
  GTEST_SKIP() << "skipped on purpose";
}
TEST(Status, Fails) {
  ADD_FAILURE() << "failed on purpose";
}
