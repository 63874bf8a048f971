// Generated hostile invitations: huge BY-lists, many events on one large zone, and series
// built to make the expansion walk. Each must give the right answer with bounded work.
#include <gtest/gtest.h>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using test::ScopedTz;
using test::U;

TEST(Hostile, HundredThousandByDayEntries) {
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::string byday;
  for (int i = 0; i < 100000; ++i) {
    if (i) byday += ',';
    byday += std::to_string(i % 107 - 53) + kDays[i % 7];  // ordinals -53..53, some 0
  }
  std::string text =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:h\r\n"
      "DTSTART:20000103T090000Z\r\nRRULE:FREQ=YEARLY;BYDAY=" +
      byday + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  Calendar c = events(text);
  ASSERT_EQ(c.events.size(), 1u);
  ASSERT_EQ(c.events[0].rule->by_day.size(), 100000u);
  // The entries cover every weekday without an ordinal, so every day of the window is one.
  const Invite invite{"a", "a:1:1", text, 0};
  auto got = agenda({&invite, 1}, U(2026, 3, 1), U(2026, 3, 16));
  EXPECT_EQ(got.size(), 15u);
  // Walking from DTSTART with COUNT: the candidate cap ends the walk.
  std::string counted = text;
  counted.replace(counted.find("FREQ=YEARLY;"), 12, "FREQ=YEARLY;COUNT=999999999;");
  auto all = events(counted).events[0].between(INT64_MIN, INT64_MAX);
  EXPECT_GT(all.size(), 9000u);
  EXPECT_LE(all.size(), 100000u);
}

TEST(Hostile, TenThousandEventsShareOneLargeZone) {
  ScopedTz tz("UTC0");
  std::string text = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Big\r\n";
  // Two thousand fixed onsets a week apart, each switching between +01 and +02.
  for (int i = 0; i < 2000; ++i) {
    Wall onset = *wall(2000, 1, 2) + std::chrono::days{7 * i} + std::chrono::hours{2};
    auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(onset)};
    char start[32];
    std::snprintf(start, sizeof start, "%04d%02u%02uT020000", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    bool summer = i % 2 == 1;
    text += std::string("BEGIN:") + (summer ? "DAYLIGHT" : "STANDARD") + "\r\nDTSTART:" + start +
            "\r\nTZOFFSETFROM:" + (summer ? "+0100" : "+0200") +
            "\r\nTZOFFSETTO:" + (summer ? "+0200" : "+0100") +
            "\r\nEND:" + (summer ? "DAYLIGHT" : "STANDARD") + "\r\n";
  }
  text += "END:VTIMEZONE\r\n";
  for (int i = 0; i < 10000; ++i)
    text +=
        "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
        "\r\nDTSTART;TZID=Big:20260302T120000\r\nDTEND;TZID=Big:20260302T130000\r\nEND:VEVENT\r\n";
  text += "END:VCALENDAR\r\n";
  Calendar c = events(text);
  ASSERT_EQ(c.events.size(), 10000u);
  ASSERT_TRUE(c.events[0].zone);
  EXPECT_EQ(c.events[0].zone->parts().size(), 2000u);
  for (const Event& e : c.events) ASSERT_EQ(e.zone.get(), c.events[0].zone.get());
  EXPECT_GE(c.events[0].zone.use_count(), 10000);
  // The onset of Sunday 1 March 2026 (the 1366th) switched to +02.
  EXPECT_EQ(c.events[0].start_ms, U(2026, 3, 2, 10));
  const Invite invite{"a", "a:1:1", text, 0};
  EXPECT_EQ(agenda({&invite, 1}, U(2026, 3, 1), U(2026, 3, 16)).size(), 10000u);
}

TEST(Hostile, SeriesThatNeverMatchStopAtTheCaps) {
  // 30 February never comes; a 53rd Friday rarely; a huge interval leaves the calendar.
  for (const char* r :
       {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=31",
        "FREQ=DAILY;BYMONTH=13", "FREQ=WEEKLY;INTERVAL=999999999999;BYDAY=MO",
        "FREQ=MONTHLY;BYDAY=6FR", "FREQ=DAILY;COUNT=9223372036854775807;BYMONTHDAY=31;BYMONTH=4"}) {
    std::string text =
        std::string("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:n\r\nDTSTART:20240101T090000Z\r\n") +
        "RRULE:" + r + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    Calendar c = events(text);
    ASSERT_EQ(c.events.size(), 1u) << r;
    EXPECT_TRUE(c.events[0].between(U(2030, 1, 1), U(2030, 1, 16)).empty()) << r;
  }
}

TEST(Hostile, ManyExdatesAndOverrides) {
  std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nDTSTART:20260101T090000Z\r\nRRULE:FREQ="
      "DAILY\r\n";
  // Every day of 2026 but the 10th of March is excluded, in one long EXDATE line.
  text += "EXDATE:";
  for (int d = 0; d < 365; ++d) {
    Wall w = *wall(2026, 1, 1, 9) + std::chrono::days{d};
    if (w == *wall(2026, 3, 10, 9)) continue;
    auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(w)};
    char v[32];
    std::snprintf(v, sizeof v, "%s%04d%02u%02uT090000Z", d ? "," : "", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    text += v;
  }
  text += "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  Event e = events(text).events.at(0);
  EXPECT_EQ(e.exdates.size(), 364u);
  auto got = e.between(U(2026, 3, 1), U(2026, 3, 16));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, U(2026, 3, 10, 9));
  std::vector<std::int64_t> moved(200000);
  for (std::size_t i = 0; i < moved.size(); ++i)
    moved[i] = U(2026, 3, 10, 9) + static_cast<std::int64_t>(i) * 7;
  EXPECT_TRUE(e.between(U(2026, 3, 1), U(2026, 3, 16), moved).empty());
}

}  // namespace
}  // namespace orlix_mail::calendar
