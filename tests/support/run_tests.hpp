// How every test program ends: GoogleTest's own status, or 77 when nothing failed but a case
// skipped. ctest reads 77 as "Skipped" (SKIP_RETURN_CODE), so a suite that could not test what
// it names never counts as passed.
#pragma once

#include <gtest/gtest.h>

namespace orlix_test {

inline constexpr int kSkippedStatus = 77;

inline int run_all_tests() {
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return kSkippedStatus;
  }
  return status;
}

}  // namespace orlix_test
