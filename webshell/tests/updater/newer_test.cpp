/*
 * Feeds pairs of version strings to newer() and checks whether the first counts as an update over
 * the second. Numeric parts compare as numbers, so rc.10 beats rc.2, a prerelease ranks below its
 * release, and build metadata adds nothing. A malformed string on either side gives false.
 */
#include <gtest/gtest.h>

#include "webshell/updater.hpp"

namespace webshell::updater {
namespace {

TEST(Newer, SemanticVersionOrder) {
  struct {
    const char *candidate, *current;
    bool newer;
  } cases[] = {
      {"0.6.2", "0.6.1", true},
      {"0.6.1", "0.6.1", false},
      {"0.6.0", "0.6.1", false},
      {"0.10.0", "0.9.9", true},
      {"1.0.0", "0.99.99", true},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-rc.10", "1.0.0-rc.2", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"v0.7.0", "0.6.1", true},
      {"0.7", "0.6.1", false},
      {"07.0.0", "0.6.1", false},
      {"0.7.0-", "0.6.1", false},
      {"x", "0.6.1", false},
      {"0.7.0", "garbage", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

}  // namespace
}  // namespace webshell::updater
