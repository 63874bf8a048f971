// Recurrence expansion: the table that dateutil expanded, and cases it cannot check.
#include <gtest/gtest.h>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using test::ics;
using test::ScopedTz;
using test::U;

// Keeps empty pieces, so the result has one element more than there are separators: "a,b," gives
// "a", "b" and "", and an empty string gives one empty piece. Callers have to test for empty text
// themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// Reads the text as a wall time and takes that wall time as UTC, whatever TZ is set. The parse
// result is dereferenced unchecked, so the text must be one that naive() accepts.
std::int64_t utc_of(const std::string& text) {
  return utc_ms(naive(text)->wall);
}

// EXPECT rather than ASSERT, because an ASSERT can only return from a void function. With no event
// the failure is recorded and an empty Event comes back, so the caller never indexes an empty
// vector.
Event one_event(const std::string& text) {
  Calendar cal = events(text);
  EXPECT_EQ(cal.events.size(), 1u);
  return cal.events.empty() ? Event{} : cal.events[0];
}

// Order and duplicates are kept, so comparing the result with a list checks both as well as the
// values.
std::vector<std::int64_t> starts(const std::vector<Occurrence>& occ) {
  std::vector<std::int64_t> out;
  for (const auto& o : occ) out.push_back(o.start_ms);
  return out;
}

// Each row holds five tab-separated fields: rule, DTSTART without its Z, window start, window end,
// and the expected starts joined by commas.
TEST(Expansion, AgreesWithDateutilOnTheWholeTable) {
  std::string table = test::read_fixture("expansion_table.tsv");
  // read_fixture gives an empty string when the file cannot be opened, so this is what catches a
  // missing table.
  ASSERT_FALSE(table.empty());
  int cases = 0;
  for (const std::string& row : split(table, '\n')) {
    // A newline at the end of the file leaves one empty last piece after the split.
    if (row.empty()) continue;
    auto f = split(row, '\t');
    // Must stop the test here, since the lines below index up to f[4]. A row that expects nothing
    // still has five fields, because split keeps the empty last one.
    ASSERT_EQ(f.size(), 5u) << row;
    Event e = one_event(ics({"BEGIN:VCALENDAR", "BEGIN:VEVENT", "UID:t", "DTSTART:" + f[1] + "Z",
                             "RRULE:" + f[0], "END:VEVENT", "END:VCALENDAR"}));
    std::vector<std::int64_t> want;
    // An empty last field means no occurrence in the window. Splitting it would give one empty
    // string, which utc_of cannot read.
    if (!f[4].empty())
      for (const auto& t : split(f[4], ',')) want.push_back(utc_of(t));
    EXPECT_EQ(starts(e.between(utc_of(f[2]), utc_of(f[3]))), want) << f[0] << " from " << f[1];
    ++cases;
  }
  // Without a lower bound, a table cut down to a few rows would still pass.
  EXPECT_GT(cases, 40);
}

// Wraps the properties in one event without a METHOD line. They are written in the order given,
// which the EXDATE order test relies on.
std::string event_text(std::initializer_list<std::string_view> props) {
  std::string out = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n";
  for (auto p : props) {
    out += p;
    out += "\r\n";
  }
  return out + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The window is half open: `from` belongs to it and `to` does not. An event without length has its
// end at its start, so a plain "ends after from" test would lose it at `from`; it has to count
// there all the same.
TEST(Expansion, SingleEventWindowEdges) {
  Event zero = one_event(event_text({"DTSTART:20240301T100000Z"}));
  const std::int64_t t = U(2024, 3, 1, 10);
  EXPECT_EQ(zero.between(t, t + 1).size(), 1u);  // length 0 starting at `from`
  EXPECT_EQ(zero.between(t - 5, t).size(), 0u);  // starting at `to`
  Event hour = one_event(event_text({"DTSTART:20240301T090000Z", "DTEND:20240301T100000Z"}));
  EXPECT_EQ(hour.between(t, t + 1000).size(), 0u);  // ending at `from`
  // The same hour from 09:00 to 10:00 is found once the window opens 1 ms before its end.
  ASSERT_EQ(hour.between(t - 1, t).size(), 1u);
  EXPECT_EQ(hour.between(t - 1, t)[0].end_ms, t);
}

TEST(Expansion, CountWithExdateAndLeftOutStarts) {
  // A COUNT of zero or less gives nothing at all, not even DTSTART. This differs from a series
  // whose only dates are excepted, which falls back to its start.
  EXPECT_TRUE(one_event(event_text({"DTSTART:20240101T090000Z", "RRULE:FREQ=DAILY;COUNT=0"}))
                  .between(0, U(2030, 1, 1))
                  .empty());
  EXPECT_TRUE(one_event(event_text({"DTSTART:20240101T090000Z", "RRULE:FREQ=DAILY;COUNT=-2"}))
                  .between(0, U(2030, 1, 1))
                  .empty());
  // COUNT is used up before EXDATE removes anything: the rule gives the 1st, 2nd and 3rd, the 2nd
  // is dropped, and the 4th does not move up to replace it.
  Event e = one_event(event_text(
      {"DTSTART:20240101T090000Z", "RRULE:FREQ=DAILY;COUNT=3", "EXDATE:20240102T090000Z"}));
  EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))),
            (std::vector<std::int64_t>{U(2024, 1, 1, 9), U(2024, 1, 3, 9)}));
  // A start left out for an override still counts toward COUNT.
  std::vector<std::int64_t> moved{U(2024, 1, 3, 9)};
  EXPECT_EQ(starts(e.between(0, U(2030, 1, 1), moved)),
            (std::vector<std::int64_t>{U(2024, 1, 1, 9)}));
}

// An exception written as a date removes the series' instances on that day in the series'
// own zone (Berlin's 00:30 of the 5th is the 4th in UTC).
TEST(Expansion, DateExceptionsRemoveTheirDayInTheSeriesZone) {
  // tz is the viewer's zone and starts are UTC instants. In the second case 00:30 in Berlin is
  // 23:30 UTC the day before, so excepting the 5th removes 4 March 23:30 UTC, and the 9th matches
  // nothing because COUNT ends the series on the 7th. In the third, 21:00 in New York is 02:00 UTC
  // the next day, so excepting the 5th removes 6 March 02:00 UTC; its EXDATE is taken as a day
  // even without VALUE=DATE.
  struct Case {
    const char* tz;
    std::initializer_list<std::string_view> props;
    std::vector<std::int64_t> starts;
  } cases[] = {
      {"Europe/Berlin",
       {"DTSTART:20240304T100000Z", "RRULE:FREQ=DAILY;COUNT=4", "EXDATE;VALUE=DATE:20240305"},
       {U(2024, 3, 4, 10), U(2024, 3, 6, 10), U(2024, 3, 7, 10)}},
      {"America/New_York",
       {"DTSTART;TZID=Europe/Berlin:20240304T003000", "RRULE:FREQ=DAILY;COUNT=4",
        "EXDATE;VALUE=DATE:20240305,20240309"},
       {U(2024, 3, 3, 23, 30), U(2024, 3, 5, 23, 30), U(2024, 3, 6, 23, 30)}},
      {"America/New_York",
       {"DTSTART:20240304T210000", "RRULE:FREQ=DAILY;COUNT=3", "EXDATE:20240305"},
       {U(2024, 3, 5, 2), U(2024, 3, 7, 2)}},
      {"Europe/Berlin",
       {"DTSTART;VALUE=DATE:20240304", "RRULE:FREQ=DAILY;COUNT=3", "EXDATE;VALUE=DATE:20240305"},
       {U(2024, 3, 3, 23), U(2024, 3, 5, 23)}},
  };
  for (const auto& c : cases) {
    // Set before the text is read, because floating times and whole days take their instants from
    // TZ. It lasts for one case and is put back before the next.
    ScopedTz tz(c.tz);
    Event e = one_event(event_text(c.props));
    EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))), c.starts) << *c.props.begin();
  }
}

// A series whose whole rule set leaves no instance is its DTSTART alone; one whose rule gives
// any instance keeps DTSTART out when the rule does not produce it, whatever the window.
TEST(Expansion, SeriesWithoutAnyInstanceIsItsStart) {
  // The first Tuesday of March 2026 is the 3rd. Where COUNT or UNTIL leaves that as the only date
  // and it is excepted, the series falls back to 24 February, unless that start is excepted too.
  // The unbounded rule still has 2 March 2027, so its February window stays empty: the fallback
  // depends on the whole series, not on what the window shows.
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> props;
    std::int64_t from, to;
    std::vector<std::int64_t> starts;
  } cases[] = {
      {"RuleDateExcepted",
       {"DTSTART:20260224T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=1TU;COUNT=1",
        "EXDATE:20260303T100000Z"},
       0,
       U(2030, 1, 1),
       {U(2026, 2, 24, 10)}},
      {"RuleDateExceptedByDay",
       {"DTSTART:20260224T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=1TU;UNTIL=20261231",
        "EXDATE;VALUE=DATE:20260303"},
       U(2026, 2, 20),
       U(2026, 2, 28),
       {U(2026, 2, 24, 10)}},
      {"StartExceptedToo",
       {"DTSTART:20260224T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=1TU;COUNT=1",
        "EXDATE:20260303T100000Z,20260224T100000Z"},
       0,
       U(2030, 1, 1),
       {}},
      {"UntilBeforeTheFirstDate",
       {"DTSTART:20260224T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=1TU;UNTIL=20260301T000000Z"},
       0,
       U(2030, 1, 1),
       {U(2026, 2, 24, 10)}},
      {"WeeklyMondayFromAWednesday",
       {"DTSTART:20240103T090000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=2"},
       0,
       U(2030, 1, 1),
       {U(2024, 1, 8, 9), U(2024, 1, 15, 9)}},
      {"UnboundedWithLaterInstances",
       {"DTSTART:20260224T100000Z", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=1TU",
        "EXDATE:20260303T100000Z"},
       U(2026, 2, 20),
       U(2026, 2, 28),
       {}},
  };
  for (const auto& c : cases) {
    Event e = one_event(event_text(c.props));
    EXPECT_EQ(starts(e.between(c.from, c.to)), c.starts) << c.name;
  }
}

TEST(Expansion, UnknownPartsGiveOnlyTheFirstOccurrence) {
  for (const char* r :
       {"FREQ=DAILY;BYHOUR=9,17", "FREQ=YEARLY;BYWEEKNO=20", "FREQ=YEARLY;BYYEARDAY=100",
        "FREQ=DAILY;BYMINUTE=0,30", "FREQ=DAILY;BYSECOND=1", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0"}) {
    Event e = one_event(event_text({"DTSTART:20240101T090000Z", std::string("RRULE:") + r}));
    // The rule has to be kept although it cannot be expanded. Otherwise the single start below
    // would only show that the event was read as one without a rule.
    ASSERT_TRUE(e.rule) << r;
    EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))), std::vector<std::int64_t>{U(2024, 1, 1, 9)})
        << r;
  }
}

TEST(Expansion, MixedByDayEntriesInAMonthAreAUnion) {
  // Every Monday and the last Friday of each month.
  Event e = one_event(
      event_text({"DTSTART:20240101T090000Z", "RRULE:FREQ=MONTHLY;BYDAY=MO,-1FR;COUNT=7"}));
  // COUNT applies to the merged, sorted list: five Mondays in January plus Friday the 26th make
  // six, so the seventh is Monday 5 February.
  EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))),
            (std::vector<std::int64_t>{U(2024, 1, 1, 9), U(2024, 1, 8, 9), U(2024, 1, 15, 9),
                                       U(2024, 1, 22, 9), U(2024, 1, 26, 9), U(2024, 1, 29, 9),
                                       U(2024, 2, 5, 9)}));
}

TEST(Expansion, AllDaySeriesStartsAtLocalMidnight) {
  ScopedTz tz("Europe/Berlin");
  Event e = one_event(event_text({"DTSTART;VALUE=DATE:20240330", "RRULE:FREQ=DAILY;COUNT=3"}));
  auto got = e.between(0, U(2030, 1, 1));
  ASSERT_EQ(got.size(), 3u);
  // Midnight in Berlin is 23:00 UTC the day before in winter and 22:00 in summer. The 31st itself
  // still begins in winter time, as the clocks change later that night.
  EXPECT_EQ(got[0].start_ms, U(2024, 3, 29, 23));
  EXPECT_EQ(got[1].start_ms, U(2024, 3, 30, 23));
  EXPECT_EQ(got[2].start_ms, U(2024, 3, 31, 22));  // summer time from the 31st
  // The day has a fixed length of 24 hours, although 31 March has only 23 in Berlin. The end is
  // therefore 01:00 local on 1 April.
  EXPECT_EQ(got[1].end_ms, got[1].start_ms + 86400000);
  EXPECT_TRUE(got[0].all_day);
}

TEST(Expansion, AllDayInAZoneWithAMidnightGap) {
  ScopedTz tz("America/Santiago");
  Event e = one_event(event_text({"DTSTART;VALUE=DATE:20240907", "RRULE:FREQ=DAILY;COUNT=2"}));
  auto got = e.between(0, U(2030, 1, 1));
  ASSERT_EQ(got.size(), 2u);
  // Midnight on the 7th at UTC-4. The 8th has no midnight, and its first instant, 01:00 at UTC-3,
  // is 04:00 UTC as well; using the new offset for 00:00 would give 03:00 UTC, still 23:00 on the
  // 7th.
  EXPECT_EQ(got[0].start_ms, U(2024, 9, 7, 4));
  // The 8th begins at 01:00 local; it must not begin on the evening of the 7th.
  EXPECT_EQ(got[1].start_ms, U(2024, 9, 8, 4));
}

TEST(Expansion, ZonedSeriesKeepsItsWallTimeAndReadsAFloatingUntilInItsZone) {
  ScopedTz tz("UTC0");
  // 09:00 in New York is 14:00 UTC until the clocks change on 10 March, then 13:00. UNTIL is
  // inclusive and means 13:00 UTC on the 12th; read in the viewer's zone it would be 09:00 UTC and
  // lose that last day.
  Event e = one_event(event_text(
      {"DTSTART;TZID=America/New_York:20240308T090000", "RRULE:FREQ=DAILY;UNTIL=20240312T090000"}));
  EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))),
            (std::vector<std::int64_t>{U(2024, 3, 8, 14), U(2024, 3, 9, 14), U(2024, 3, 10, 13),
                                       U(2024, 3, 11, 13), U(2024, 3, 12, 13)}));
}

// A floating EXDATE of a zoned series names an instance of that series, which exists only in
// its zone: every viewer loses the same instance, whether the EXDATE comes before or after
// DTSTART.
TEST(Expansion, ZonedSeriesReadsAFloatingExdateInItsZone) {
  // The second start uses a Windows zone name with no VTIMEZONE in the text, so the name alone has
  // to lead to Berlin's rules.
  for (const char* viewer : {"UTC0", "America/New_York", "Europe/Berlin"})
    for (const bool exdate_first : {true, false})
      for (const char* start : {"DTSTART;TZID=Europe/Berlin:20240108T090000",
                                "DTSTART;TZID=W. Europe Standard Time:20240108T090000"}) {
        SCOPED_TRACE(std::string(viewer) + (exdate_first ? ", EXDATE first, " : ", EXDATE last, ") +
                     start);
        ScopedTz tz(viewer);
        const char* exdate = "EXDATE:20240109T090000";
        // With EXDATE first, the zone is not yet known when its line is met, so the value can only
        // be placed once DTSTART has been read.
        Event e = one_event(event_text({exdate_first ? exdate : start, "RRULE:FREQ=DAILY;COUNT=3",
                                        exdate_first ? start : exdate}));
        // The instants are 08:00 UTC on 8 and 10 January, 09:00 in Berlin. The 9th is gone for
        // each viewer.
        EXPECT_EQ(starts(e.between(0, U(2030, 1, 1))),
                  (std::vector<std::int64_t>{1704700800000, 1704873600000}));
      }
}

TEST(Expansion, OldSeriesWithoutCountStillReachesTheWindow) {
  // Daily since 1990 (far more than 5000 days) and weekly since 1900.
  Event daily = one_event(event_text({"DTSTART:19900101T080000Z", "RRULE:FREQ=DAILY"}));
  EXPECT_EQ(daily.between(U(2026, 3, 1), U(2026, 3, 3)).size(), 2u);
  // 2 March 2026 is a Monday, and its hour from 08:00 is half over when the window opens at 08:30.
  // Skipping ahead to the window must therefore allow for the event's length.
  Event weekly = one_event(event_text(
      {"DTSTART:19000101T080000Z", "DTEND:19000101T090000Z", "RRULE:FREQ=WEEKLY;BYDAY=MO"}));
  // The occurrence that started before the window and runs into it is given.
  auto got = weekly.between(U(2026, 3, 2, 8, 30), U(2026, 3, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, U(2026, 3, 2, 8));
  // With COUNT the walk starts at DTSTART and the cap of periods holds.
  Event counted =
      one_event(event_text({"DTSTART:19900101T080000Z", "RRULE:FREQ=DAILY;COUNT=100000"}));
  // Five thousand daily periods from 1990 end in 2003, so the walk stops long before 2026 although
  // COUNT would reach further.
  EXPECT_TRUE(counted.between(U(2026, 3, 1), U(2026, 3, 3)).empty());
}

TEST(Expansion, HugeIntervalAndFarYearsStayInRange) {
  // Adding this interval to the start, or an event's length to the window's limits, could overflow
  // 64 bits. Only the start itself is left.
  Event e = one_event(
      event_text({"DTSTART:99991231T230000Z", "RRULE:FREQ=DAILY;INTERVAL=9223372036854775807"}));
  EXPECT_EQ(e.between(INT64_MIN, INT64_MAX).size(), 1u);
  Event y = one_event(event_text({"DTSTART:99990101T000000Z", "RRULE:FREQ=YEARLY"}));
  // The cap of 5000 periods ends this series, not the year 9999: the starts run on to the year
  // 14998.
  EXPECT_EQ(y.between(INT64_MIN, INT64_MAX).size(), 5000u);
}

}  // namespace
}  // namespace orlix_mail::calendar
