/*
 * Pins the colon-joined text form of a message id: a string, a signed 64-bit number and an
 * unsigned 32-bit number. Joining and splitting each have their own cases, and a final loop feeds
 * joined ids back into the splitter.
 */
#include <gtest/gtest.h>

#include "orlix_mail/model.hpp"

namespace orlix_mail::store {
namespace {

TEST(MessageId, Joins) {
  EXPECT_EQ(message_id("a1", 12, 345), "a1:12:345");
  EXPECT_EQ(message_id("a1", -3, 345), "a1:-3:345");
  EXPECT_EQ(message_id("a:b", INT64_MIN, UINT32_MAX), "a:b:-9223372036854775808:4294967295");
}

// The first part may hold colons or be empty, so the numbers are taken from the right:
// "x:y:12:345" yields 345, then 12, and leaves "x:y". One leading sign and leading zeros pass;
// spaces, hex and out-of-range values give nullopt.
TEST(SplitId, FromTheRight) {
  struct {
    const char* id;
    std::optional<SplitId> want;
  } cases[] = {
      {"a1:12:345", SplitId{"a1", 12, 345}},
      {"x:y:12:345", SplitId{"x:y", 12, 345}},
      {":12:345", SplitId{"", 12, 345}},
      {"12:345", std::nullopt},
      {"345", std::nullopt},
      {"", std::nullopt},
      {"a:12:4294967295", SplitId{"a", 12, 4294967295u}},
      {"a:12:4294967296", std::nullopt},
      {"a:12:99999999999999999999999", std::nullopt},
      {"a:12:-1", std::nullopt},
      {"a:12:", std::nullopt},
      {"a:12:+", std::nullopt},
      {"a:12:+7", SplitId{"a", 12, 7}},
      {"a:12:++7", std::nullopt},
      {"a:-12:7", SplitId{"a", -12, 7}},
      {"a:+12:7", SplitId{"a", 12, 7}},
      {"a:-:7", std::nullopt},
      {"a::7", std::nullopt},
      {"a:012:007", SplitId{"a", 12, 7}},
      {"a:9223372036854775807:1", SplitId{"a", INT64_MAX, 1}},
      {"a:-9223372036854775808:1", SplitId{"a", INT64_MIN, 1}},
      {"a:9223372036854775808:1", std::nullopt},
      {"a:-9223372036854775809:1", std::nullopt},
      {"a: 12:7", std::nullopt},
      {"a:12 :7", std::nullopt},
      {"a:12:7 ", std::nullopt},
      {"a:12: 7", std::nullopt},
      {"a:1x:7", std::nullopt},
      {"a:12:0x7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_id(c.id), c.want) << c.id;
}

// The first part is "a:1" on purpose, since its colon and digit would confuse a split from the
// left.
TEST(SplitId, RoundTripsWhatMessageIdMakes) {
  for (std::int64_t folder : {INT64_MIN, std::int64_t{-1}, std::int64_t{0}, INT64_MAX})
    for (std::uint32_t uid : {0u, 1u, UINT32_MAX})
      EXPECT_EQ(split_id(message_id("a:1", folder, uid)), (SplitId{"a:1", folder, uid}));
}

}  // namespace
}  // namespace orlix_mail::store
