// Wall times to instants: VTIMEZONE parts, named zones and the system zone under TZ.
#include <gtest/gtest.h>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using namespace std::chrono;
using test::ScopedTz;
using test::U;
using test::W;

// Central European time as Outlook and Thunderbird write it.
Zone berlin() {
  ZonePart standard{W(1970, 10, 25, 3), 3600, 7200, {}, 10u, ByDay{-1, Sunday}, std::nullopt};
  ZonePart daylight{W(1970, 3, 29, 2), 7200, 3600, {}, 3u, ByDay{-1, Sunday}, std::nullopt};
  return Zone({standard, daylight});
}

TEST(ToMs, VtimezoneOnsetsOfThisAndLastYear) {
  Zone z = berlin();
  EXPECT_EQ(to_ms(W(2024, 7, 1, 12), false, &z), U(2024, 7, 1, 10));
  EXPECT_EQ(to_ms(W(2024, 1, 15, 12), false, &z), U(2024, 1, 15, 11));
  // Before every onset: the earliest onset's offset_from.
  EXPECT_EQ(to_ms(W(1960, 1, 1, 12), false, &z), U(1960, 1, 1, 11));
  // The repeated hour gives the earlier instant; equal to the STANDARD onset is after it.
  EXPECT_EQ(to_ms(W(2024, 10, 27, 2, 30), false, &z), U(2024, 10, 27, 0, 30));
  EXPECT_EQ(to_ms(W(2024, 10, 27, 3), false, &z), U(2024, 10, 27, 2));
  EXPECT_EQ(to_ms(W(2024, 10, 27, 3, 30), false, &z), U(2024, 10, 27, 2, 30));
  // The UTC flag wins over the zone.
  EXPECT_EQ(to_ms(W(2024, 3, 1), true, &z), 1709251200000);
}

TEST(ToMs, SkippedHourTakesTheOffsetBeforeTheGap) {
  Zone z = berlin();
  // 02:00-03:00 on 31 March does not occur: read in +01:00, so it lands at 03:xx CEST.
  EXPECT_EQ(to_ms(W(2024, 3, 31, 2, 30), false, &z), U(2024, 3, 31, 1, 30));
  EXPECT_EQ(to_ms(W(2024, 3, 31, 2), false, &z), U(2024, 3, 31, 1));
  EXPECT_EQ(to_ms(W(2024, 3, 31, 3), false, &z), U(2024, 3, 31, 1));
}

TEST(ToMs, PartsWithoutStartOrWithOrdinalZero) {
  ScopedTz tz("UTC0");
  Zone no_start({ZonePart{
      std::nullopt, 3600, 3600, {W(2020, 1, 1)}, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(to_ms(W(2024, 5, 1, 12), false, &no_start), U(2024, 5, 1, 12));  // system zone
  // BYDAY=SU without a number gives no onsets from the rule; only the start counts.
  ZonePart daylight{W(1970, 3, 29, 2), 7200, 3600, {}, 3u, ByDay{0, Sunday}, std::nullopt};
  ZonePart standard{W(1970, 10, 25, 3), 3600, 7200, {}, 10u, ByDay{-1, Sunday}, std::nullopt};
  Zone z({standard, daylight});
  EXPECT_EQ(to_ms(W(2024, 7, 1, 12), false, &z), U(2024, 7, 1, 11));
}

TEST(ToMs, RuleOfAZonePartEndsAtItsUntil) {
  // US Eastern with the rules before and after 2007, as long-lived VTIMEZONEs carry them.
  auto part = [](Wall start, int to, int from, unsigned month, ByDay d,
                 std::optional<std::int64_t> until) {
    return ZonePart{start, to, from, {}, month, d, until};
  };
  Zone z({part(W(1967, 10, 29, 2), -18000, -14400, 10, ByDay{-1, Sunday}, U(2006, 10, 29, 6)),
          part(W(1987, 4, 5, 2), -14400, -18000, 4, ByDay{1, Sunday}, U(2006, 4, 2, 7)),
          part(W(2007, 11, 4, 2), -18000, -14400, 11, ByDay{1, Sunday}, std::nullopt),
          part(W(2007, 3, 11, 2), -14400, -18000, 3, ByDay{2, Sunday}, std::nullopt)});
  // 1 November 2024: the old rule would have gone back on 27 October.
  EXPECT_EQ(to_ms(W(2024, 11, 1, 12), false, &z), U(2024, 11, 1, 16));
  EXPECT_EQ(to_ms(W(2024, 11, 4, 12), false, &z), U(2024, 11, 4, 17));
  // In 2006 the old rules still hold.
  EXPECT_EQ(to_ms(W(2006, 10, 30, 12), false, &z), U(2006, 10, 30, 17));
  EXPECT_EQ(to_ms(W(2006, 3, 20, 12), false, &z), U(2006, 3, 20, 17));
  EXPECT_EQ(to_ms(W(2006, 4, 10, 12), false, &z), U(2006, 4, 10, 16));
}

struct LocalCase {
  const char* tz;
  Wall wall;
  std::int64_t want;
  const char* why;
};

TEST(LocalMs, GapsAndOverlapsUnderTz) {
  const LocalCase cases[] = {
      {"Europe/Berlin", W(2024, 7, 1, 12), U(2024, 7, 1, 10), "summer"},
      {"Europe/Berlin", W(2024, 1, 15, 12), U(2024, 1, 15, 11), "winter"},
      {"Europe/Berlin", W(2024, 10, 27, 2, 30), U(2024, 10, 27, 0, 30),
       "repeated hour: earlier instant"},
      {"Europe/Berlin", W(2024, 3, 31, 2, 30), U(2024, 3, 31, 1, 30),
       "skipped hour: offset before"},
      {"America/New_York", W(2024, 3, 10, 2, 30), U(2024, 3, 10, 7, 30), "skipped hour"},
      {"America/New_York", W(2024, 11, 3, 1, 30), U(2024, 11, 3, 5, 30), "repeated hour"},
      {"America/New_York", W(2024, 11, 3, 2, 0), U(2024, 11, 3, 7, 0), "after the change"},
      // Chile moves its clocks at midnight: 8 September 2024 starts at 01:00.
      {"America/Santiago", W(2024, 9, 8), U(2024, 9, 8, 4), "midnight gap"},
      {"America/Santiago", W(2024, 4, 6, 23, 30), U(2024, 4, 7, 2, 30),
       "repeated hour before midnight"},
      {"Asia/Kolkata", W(2024, 6, 1, 9), U(2024, 6, 1, 3, 30), "fixed offset"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(local_ms(c.wall), c.want) << c.tz << ": " << c.why;
    // A named zone follows the same rules as the system zone.
    auto named = named_zone(c.tz);
    ASSERT_TRUE(named) << c.tz;
    EXPECT_EQ(to_ms(c.wall, false, named.get()), c.want) << c.tz << " (named): " << c.why;
  }
}

TEST(LocalMs, AgreesWithVtimezoneOnTheRepeatedHour) {
  ScopedTz tz("Europe/Berlin");
  Zone z = berlin();
  for (Wall w :
       {W(2024, 10, 27, 2, 30), W(2024, 3, 31, 2, 30), W(2024, 3, 31, 2, 0), W(2024, 10, 27, 3)})
    EXPECT_EQ(local_ms(w), to_ms(w, false, &z));
}

TEST(NamedZone, IanaThenWindowsNames) {
  ScopedTz tz("UTC0");
  auto by_windows = named_zone("W. Europe Standard Time");
  ASSERT_TRUE(by_windows);
  EXPECT_EQ(to_ms(W(2024, 7, 1, 12), false, by_windows.get()), U(2024, 7, 1, 10));
  auto eastern = named_zone("Eastern Standard Time");
  ASSERT_TRUE(eastern);
  EXPECT_EQ(to_ms(W(2024, 1, 10, 9), false, eastern.get()), U(2024, 1, 10, 14));
  EXPECT_FALSE(named_zone("Nowhere/Zone"));
  EXPECT_FALSE(named_zone("../../../../etc/passwd"));
  EXPECT_FALSE(named_zone(""));
  EXPECT_FALSE(named_zone(std::string(300, 'x')));
}

// Older tools prefix the zone with their own path and write no VTIMEZONE: the longest tail of
// two or more parts that names a zone is taken.
TEST(NamedZone, PathPrefixedNames) {
  ScopedTz tz("UTC0");
  const std::pair<const char*, std::int64_t> found[] = {
      {"/softwarestudio.org/Olson_20011030_5/Pacific/Auckland", U(2024, 6, 30, 21)},
      {"/mozilla.org/20050126_1/America/Chicago", U(2024, 7, 1, 14)},
      {"/citadel.org/20190914_1/America/Argentina/Buenos_Aires", U(2024, 7, 1, 12)},
      {"/example.com/Europe/Berlin", U(2024, 7, 1, 7)},
  };
  for (const auto& [tzid, ms] : found) {
    auto zone = named_zone(tzid);
    ASSERT_TRUE(zone) << tzid;
    EXPECT_EQ(to_ms(W(2024, 7, 1, 9), false, zone.get()), ms) << tzid;
  }
  for (const char* tzid : {"/mozilla.org/20050126_1/Chicago", "/softwarestudio.org/UTC",
                           "/mozilla.org/Nowhere/Zone", "/x/../../usr/share/zoneinfo/UTC", "/"})
    EXPECT_FALSE(named_zone(tzid)) << tzid;
}

TEST(NthWeekday, Table) {
  EXPECT_EQ(nth_weekday(2024, 2, 5, Thursday), year_month_day(2024y / 2 / 29));
  EXPECT_FALSE(nth_weekday(2024, 2, 5, Friday));
  EXPECT_EQ(nth_weekday(2024, 12, -1, Tuesday), year_month_day(2024y / 12 / 31));
  EXPECT_EQ(nth_weekday(2024, 3, -1, Sunday), year_month_day(2024y / 3 / 31));
  EXPECT_EQ(nth_weekday(2024, 3, 1, Friday), year_month_day(2024y / 3 / 1));
  EXPECT_FALSE(nth_weekday(2024, 13, 1, Monday));
  EXPECT_FALSE(nth_weekday(2024, 1, 0, Monday));
  EXPECT_FALSE(nth_weekday(2024, 1, INT64_MIN, Monday));
  EXPECT_FALSE(nth_weekday(2024, 1, INT64_MAX, Monday));
  EXPECT_FALSE(nth_weekday(INT32_MAX, 1, 1, Monday));
}

TEST(MonthDay, Table) {
  EXPECT_EQ(month_day(2023, 2, -1), year_month_day(2023y / 2 / 28));
  EXPECT_EQ(month_day(2024, 2, -1), year_month_day(2024y / 2 / 29));
  EXPECT_EQ(month_day(2024, 4, -28), year_month_day(2024y / 4 / 3));
  EXPECT_EQ(month_day(2024, 12, -1), year_month_day(2024y / 12 / 31));
  EXPECT_FALSE(month_day(2024, 4, 31));
  EXPECT_FALSE(month_day(2024, 4, 0));
  EXPECT_FALSE(month_day(2024, 4, -31));
  EXPECT_FALSE(month_day(2024, 0, 1));
  EXPECT_FALSE(month_day(2024, 4, INT64_MIN));
}

}  // namespace
}  // namespace orlix_mail::calendar
