// How every test program ends: GoogleTest's own status, or 77 when nothing failed but a case
// skipped. ctest reads 77 as "Skipped" (SKIP_RETURN_CODE), so a suite that could not test what
// it names never counts as passed.
#pragma once

#include <gtest/gtest.h>

namespace orlix_test {

inline constexpr int kSkippedStatus = 77;

// A case still running after this many seconds (or ORLIX_TEST_STALL_SECONDS; 0 turns the watch
// off) ends its program with status 1, its threads' stacks and a "[  STALLED ]" line: within
// ctest's 900 s for a suite, so the case is named.
inline constexpr int kStallSeconds = 420;
void watch_for_stalls();

inline int run_all_tests() {
  watch_for_stalls();
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return kSkippedStatus;
  }
  return status;
}

}  // namespace orlix_test
