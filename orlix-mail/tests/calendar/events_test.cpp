// The event reader: invitations in the styles of real senders, and the reader's edge cases.
#include <gtest/gtest.h>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using test::ics;
using test::ScopedTz;
using test::U;
using test::W;

// Each body line gets its line ending here, but head is copied as it stands, so a caller has to
// end it with "\r\n" itself.
std::string cal(std::initializer_list<std::string_view> body, std::string_view head = "") {
  std::string out = "BEGIN:VCALENDAR\r\n";
  out += head;
  for (auto l : body) {
    out += l;
    out += "\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

TEST(Events, GoogleWeeklyWithAlarmAndFoldedAttendees) {
  ScopedTz tz("UTC0");
  Calendar c = events(test::read_fixture("google-weekly.ics"));
  EXPECT_EQ(c.method, "REQUEST");
  ASSERT_EQ(c.events.size(), 1u);
  const Event& e = c.events[0];
  EXPECT_EQ(e.summary, "Team standup");
  EXPECT_EQ(e.location, "Room 4, North wing");
  EXPECT_EQ(e.start_ms, U(2024, 3, 4, 15));
  // The end is 30 minutes after the start, so reading the alarm's lines as the event's own would
  // show here or in the summary.
  EXPECT_EQ(e.end_ms, U(2024, 3, 4, 15, 30));  // the alarm's DESCRIPTION and TRIGGER change nothing
  EXPECT_EQ(e.organizer_name, "Olga Ortiz");
  // A CN equal to the address is kept as the attendee's name at this level.
  EXPECT_EQ(e.attendees,
            (std::vector<Attendee>{{"Olga Ortiz", "olga@example.com", "accepted"},
                                   {"tim@example.org", "tim@example.org", "needs-action"}}));
  ASSERT_TRUE(e.rule);
  EXPECT_EQ(e.rule->week_start, std::chrono::Sunday);
  // Monday and Wednesday at 10:00 New York time, before and after the change to summer
  // time on 10 March; the 11th is excluded.
  std::vector<std::int64_t> got;
  // The expansion must keep the wall time, not the UTC time: 10:00 in New York is 15:00 UTC on the
  // 4th and 6th but 14:00 UTC on the 13th.
  for (const auto& o : e.between(U(2024, 3, 4), U(2024, 3, 15))) got.push_back(o.start_ms);
  EXPECT_EQ(got,
            (std::vector<std::int64_t>{U(2024, 3, 4, 15), U(2024, 3, 6, 15), U(2024, 3, 13, 14)}));
}

TEST(Events, OutlookWindowsZoneBlockAndMovedOccurrence) {
  // The system zone differs from the meeting's on purpose. A reader that ignored the TZID would
  // take 09:00 as New York time and miss every instant below.
  ScopedTz tz("America/New_York");
  Calendar c = events(test::read_fixture("outlook-monthly.ics"));
  ASSERT_EQ(c.events.size(), 2u);
  const Event& master = c.events[0];
  EXPECT_EQ(master.organizer_name, "Meier, Anna");
  EXPECT_EQ(master.sequence, 2);
  EXPECT_EQ(master.start_ms, U(2024, 1, 2, 8));
  EXPECT_EQ(master.rule->until, U(2024, 12, 31, 8));
  const Event& moved = c.events[1];
  EXPECT_EQ(moved.recurrence_id, U(2024, 4, 2, 7));  // 09:00 CEST
  // The line is kept as written beside the parsed instant, with the sender's own zone name in it.
  EXPECT_EQ(moved.recurrence_line, "RECURRENCE-ID;TZID=W. Europe Standard Time:20240402T090000");
  EXPECT_EQ(moved.start_ms, U(2024, 4, 3, 12));
  // The override takes the place of the April occurrence.
  std::vector<std::int64_t> ids{*moved.recurrence_id};
  // The ids passed here are occurrences to leave out. 2 April 07:00 UTC matches one exactly, so
  // March and May remain, an hour apart in UTC because summer time began between them.
  auto got = master.between(U(2024, 3, 1), U(2024, 5, 31), ids);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start_ms, U(2024, 3, 5, 8));
  EXPECT_EQ(got[1].start_ms, U(2024, 5, 7, 7));
}

TEST(Events, TzidWithoutVtimezoneIsLookedUpByWindowsName) {
  // Read under New York time, the meeting must still be at 09:00 Pacific.
  ScopedTz tz("America/New_York");
  Calendar c = events(test::read_fixture("outlook-windows-zone.ics"));
  ASSERT_EQ(c.events.size(), 1u);
  const Event& e = c.events[0];
  // 09:00 Pacific summer time is 16:00 UTC; read as New York time it would be 13:00 UTC.
  EXPECT_EQ(e.start_ms, U(2024, 7, 10, 16));
  ASSERT_TRUE(e.zone);
  ASSERT_EQ(e.exdates.size(), 1u);
  // An EXDATE must be the very instant of an occurrence to remove it, so it has to be read in the
  // same zone as the start.
  EXPECT_EQ(e.exdates[0], U(2024, 7, 17, 16));
  std::vector<std::int64_t> got;
  // The range runs to 2030, so the two dates also show that the series ends by itself; 17 July is
  // missing because of the exclusion.
  for (const auto& o : e.between(0, U(2030, 1, 1))) got.push_back(o.start_ms);
  EXPECT_EQ(got, (std::vector<std::int64_t>{U(2024, 7, 10, 16), U(2024, 7, 24, 16)}));
}

TEST(Events, ThunderbirdAllDayAndZonedSeries) {
  ScopedTz tz("Europe/Berlin");
  Calendar c = events(test::read_fixture("thunderbird-mixed.ics"));
  ASSERT_EQ(c.events.size(), 2u);
  const Event& fest = c.events[0];
  EXPECT_EQ(fest.summary, "Sommerfest; mit Grill");
  EXPECT_EQ(fest.location, "Hof");  // read again after the alarm's END
  EXPECT_TRUE(fest.all_day);
  // An all-day event starts at local midnight: 29 June in Berlin begins at 22:00 UTC on the 28th.
  EXPECT_EQ(fest.start_ms, U(2024, 6, 28, 22));
  EXPECT_EQ(fest.end_ms, U(2024, 6, 29, 22));  // the alarm's DURATION is not the event's
  EXPECT_EQ(fest.organizer_address, "jonas@example.de");
  ASSERT_EQ(fest.attendees.size(), 2u);
  EXPECT_EQ(fest.attendees[1], (Attendee{"Berg, Tim", "tim@example.org", "tentative"}));
  const Event& circle = c.events[1];
  EXPECT_EQ(circle.start_ms, U(2024, 3, 5, 18));
  // The series began at 18:00 UTC in winter. This window lies across the change on 31 March, so
  // the same 19:00 in Berlin is now 17:00 UTC.
  auto got = circle.between(U(2024, 3, 30), U(2024, 4, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].start_ms, U(2024, 4, 2, 17));  // 19:00 CEST
}

TEST(Events, DroppedEventsAndEnds) {
  ScopedTz tz("UTC0");
  Calendar c = events(cal({"BEGIN:VEVENT",
                           "DTSTART:20240301T100000Z",
                           "END:VEVENT",  // no UID
                           "BEGIN:VEVENT",
                           "UID:  ",
                           "DTSTART:20240301T100000Z",
                           "END:VEVENT",  // blank UID
                           "BEGIN:VEVENT",
                           "UID:x",
                           "DTSTART:soon",
                           "END:VEVENT",  // no start
                           "BEGIN:VEVENT",
                           "UID: a ",
                           "DTSTART:20240301T100000Z",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:b",
                           "DTSTART;VALUE=DATE:20240301",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:c",
                           "DTSTART:20240301T100000Z",
                           "DTEND:20240301T090000Z",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:d",
                           "DTSTART:20240301T100000Z",
                           "DURATION:-PT1H",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:e",
                           "DTSTART:20240301T100000Z",
                           "DURATION:PT2H",
                           "DTEND:20240301T103000Z",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:f",
                           "DTSTART:20240301T100000Z",
                           "DTEND:20240301T103000Z",
                           "DTEND:later",
                           "DURATION:PT2H",
                           "END:VEVENT",
                           "BEGIN:VEVENT",
                           "UID:open",
                           "DTSTART:20240301T100000Z"}));
  // Nine events are closed and three of them are dropped: no UID, blank UID, unreadable start. The
  // last one never reaches its END:VEVENT and is not added either, which leaves a to f.
  ASSERT_EQ(c.events.size(), 6u);
  // Spaces around the UID are trimmed; otherwise the same meeting in another mail would not match
  // by UID.
  EXPECT_EQ(c.events[0].uid, "a");
  // With neither DTEND nor DURATION a timed event has no length, while a date-only one, checked
  // next, lasts a day.
  EXPECT_EQ(c.events[0].end_ms, c.events[0].start_ms);
  EXPECT_EQ(c.events[1].end_ms - c.events[1].start_ms, 86400000);
  EXPECT_TRUE(c.events[1].all_day);
  // An end before the start is raised to the start, and the negative duration of the next event is
  // treated alike, so no event has a negative length.
  EXPECT_EQ(c.events[2].end_ms, c.events[2].start_ms);
  EXPECT_EQ(c.events[3].end_ms, c.events[3].start_ms);
  // DTEND wins over DURATION even when it comes second: 10:30 gives 1800000 ms, not the two hours.
  EXPECT_EQ(c.events[4].end_ms - c.events[4].start_ms, 1800000);
  // The unreadable second DTEND also cancels the readable first one, so the DURATION of two hours
  // is used instead of 10:30.
  EXPECT_EQ(c.events[5].end_ms - c.events[5].start_ms, 7200000);
  EXPECT_TRUE(events("hello").events.empty());
  EXPECT_TRUE(events("").method.empty());
}

TEST(Events, ZonesOfTheStart) {
  ScopedTz tz("UTC0");
  // With the system at UTC, events a and b both come out at 10:00 UTC. The checks on their zones
  // are what tells an unknown name from a time ending in Z.
  Calendar c = events(cal(
      {"BEGIN:VEVENT", "UID:a", "DTSTART;TZID=Nowhere/Zone:20240301T100000", "END:VEVENT",
       "BEGIN:VEVENT", "UID:b", "DTSTART;TZID=Europe/Berlin:20240301T100000Z", "END:VEVENT",
       "BEGIN:VEVENT", "UID:c", "DTSTART;TZID=Europe/Berlin;VALUE=DATE:20240301", "END:VEVENT"}));
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].start_ms, U(2024, 3, 1, 10));  // unknown name: the system zone
  EXPECT_FALSE(c.events[0].zone);
  // The Z outranks the TZID: as Berlin time this would be 09:00 UTC.
  EXPECT_EQ(c.events[1].start_ms, U(2024, 3, 1, 10));
  EXPECT_EQ(c.events[1].zone, Zone::utc());
  EXPECT_EQ(c.events[2].start_ms, U(2024, 3, 1));  // all day: local midnight, zone kept
  ASSERT_TRUE(c.events[2].zone);
  EXPECT_TRUE(c.events[2].zone->tz());
}

TEST(Events, NestingMethodAndStatus) {
  // Properties count for the event only at depth 0. The alarm raises the depth, so its SUMMARY is
  // skipped; in event b the stray END takes the depth to -1, "one" is skipped, and BEGIN brings it
  // back to 0 for "two".
  Calendar c = events(
      cal({"BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z", "BEGIN:VALARM", "SUMMARY:alarm",
           "END:VALARM", "SUMMARY:real", "STATUS:CANCELLED", "STATUS:CONFIRMED", "END:VEVENT",
           // An END without BEGIN lowers the depth; the next BEGIN brings it to 0.
           "BEGIN:VEVENT", "UID:b", "DTSTART:20240301T100000Z", "END:VALARM", "SUMMARY:one",
           "BEGIN:VALARM", "SUMMARY:two", "END:VEVENT", "BEGIN:VEVENT", "UID:lost",
           "DTSTART:20240301T100000Z", "BEGIN:VEVENT", "UID:c", "DTSTART:20240301T100000Z",
           "METHOD:PUBLISH", "END:VEVENT"},
          "METHOD:  request \r\n"));
  // The value is trimmed and put in capitals, and the METHOD:PUBLISH inside an event does not
  // replace it.
  EXPECT_EQ(c.method, "REQUEST");
  // A BEGIN:VEVENT inside an open event starts afresh, so "lost" disappears and "c" is the third.
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[0].summary, "real");
  // Once an event is cancelled, the later STATUS:CONFIRMED does not undo it.
  EXPECT_TRUE(c.events[0].cancelled);
  EXPECT_EQ(c.events[1].summary, "two");
  EXPECT_EQ(c.events[2].uid, "c");
  Calendar cancel = events(cal({"BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z", "END:VEVENT"},
                               "METHOD:CANCEL\r\n"));
  // No STATUS is given here: the calendar's method alone marks its events as cancelled.
  EXPECT_TRUE(cancel.events[0].cancelled);
}

TEST(Events, RuleReading) {
  // Empty parts between semicolons are skipped, but a part holding just a space has no "=" and
  // spoils the rule. A bad INTERVAL or UNTIL makes it unreadable, whereas a bad COUNT is merely
  // ignored.
  struct Case {
    const char* value;
    bool readable;
  } cases[] = {{"FREQ=WEEKLY;BYDAY=MO,WE;", true},
               {"FREQ=WEEKLY;COUNT=3;", true},
               {";FREQ=DAILY", true},
               {"FREQ=DAILY;;COUNT=2", true},
               {"FREQ=DAILY; ;COUNT=2", false},
               {"FREQ=DAILY;COUNT", false},
               {"FREQ=HOURLY", false},
               {"FREQ=DAILY;INTERVAL=0", false},
               {"FREQ=DAILY;UNTIL=tomorrow", false},
               {"INTERVAL=2", false},
               {"FREQ=DAILY;COUNT=x", true},
               {"freq=weekly;byday=MO", true},
               {"FREQ=DAILY;X-NAME=1", true}};
  for (const auto& c : cases) EXPECT_EQ(rule(c.value).has_value(), c.readable) << c.value;
  EXPECT_FALSE(rule("FREQ=DAILY;COUNT=x")->count);
  // Property names and the frequency may be in small letters, but day names may not: "mo" below is
  // dropped from the list. The 0 in ByDay means that no ordinal was written.
  auto weekly = rule("freq=weekly;byday=MO");
  EXPECT_EQ(weekly->freq, "WEEKLY");
  EXPECT_EQ(weekly->by_day, (std::vector<ByDay>{{0, std::chrono::Monday}}));
  EXPECT_TRUE(rule("FREQ=WEEKLY;BYDAY=mo")->by_day.empty());
  EXPECT_EQ(rule("FREQ=DAILY;COUNT=5;COUNT=7")->count, 7);
  EXPECT_EQ(rule("FREQ=WEEKLY;COUNT=3;")->count, 3);
  {
    ScopedTz tz("Europe/Berlin");
    // A date without a time includes that whole local day. Its last second in Berlin, 23:59:59 in
    // winter time, is 22:59:59 UTC.
    EXPECT_EQ(rule("FREQ=DAILY;UNTIL=20240310")->until, U(2024, 3, 10, 22, 59, 59));
  }
  EXPECT_EQ(rule("FREQ=DAILY;UNTIL=20240310T120000Z")->until, U(2024, 3, 10, 12));
  // An RRULE that cannot be read removes an earlier one; the event stays.
  Calendar c = events(cal({"BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z", "RRULE:FREQ=DAILY",
                           "RRULE:FREQ=SOMETIMES", "END:VEVENT"}));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_FALSE(c.events[0].rule);
}

TEST(Events, RuleListsKeepTheItemsTheyCanRead) {
  // Unreadable items drop out one by one, but a repeated key replaces its earlier list, so
  // BYMONTH=3 is gone. For BYSETPOS, 0 and 367 are out of range.
  auto r = rule(
      "FREQ=MONTHLY;BYDAY=MO,2TU,XX;BYMONTH=3;BYMONTH=1,x,12;BYMONTHDAY=-1,15,y;"
      "BYSETPOS=-1,0,367,2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->by_day, (std::vector<ByDay>{{0, std::chrono::Monday}, {2, std::chrono::Tuesday}}));
  EXPECT_EQ(r->by_month, (std::vector<std::uint32_t>{1, 12}));
  EXPECT_EQ(r->by_month_day, (std::vector<std::int64_t>{-1, 15}));
  EXPECT_EQ(r->by_set_pos, (std::vector<std::int64_t>{-1, 2}));
  EXPECT_FALSE(r->unsupported);
  // No usable position is left here. The rule is flagged rather than read as if BYSETPOS had not
  // been written, which would give every Monday.
  EXPECT_TRUE(rule("FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0,400")->unsupported);
}

TEST(Events, PeopleAndRecurrenceLines) {
  Calendar c = events(cal(
      {"BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z", "ORGANIZER:mailto:o@example.com",
       "ATTENDEE:mailto:x@example.com", "ATTENDEE;PARTSTAT=Accepted;CN=Y:MAILTO:y@example.com",
       "ATTENDEE;PARTSTAT=:mailto:z@x",
       "RECURRENCE-ID;x-a=\"b;c\";range=THISANDFUTURE:20240308T100000Z", "END:VEVENT",
       "BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z", "RECURRENCE-ID:soon", "END:VEVENT"}));
  ASSERT_EQ(c.events.size(), 2u);
  const Event& e = c.events[0];
  // An organizer without a CN takes the address as name, while an attendee without one keeps an
  // empty name.
  EXPECT_EQ(e.organizer_name, "o@example.com");
  // A missing PARTSTAT becomes "needs-action", but one that is present and empty stays empty. The
  // mailto prefix is removed in capitals too.
  EXPECT_EQ(e.attendees, (std::vector<Attendee>{{"", "x@example.com", "needs-action"},
                                                {"Y", "y@example.com", "accepted"},
                                                {"", "z@x", ""}}));
  // Parameter names are put in capitals and values left alone; the semicolon inside the quotes
  // does not split the parameter.
  EXPECT_EQ(e.recurrence_line, "RECURRENCE-ID;X-A=\"b;c\";RANGE=THISANDFUTURE:20240308T100000Z");
  EXPECT_EQ(e.recurrence_id, U(2024, 3, 8, 10));
  EXPECT_EQ(c.events[1].recurrence_line, "RECURRENCE-ID:soon");
  // An unreadable value leaves no instant to match, yet the event and its line are kept.
  EXPECT_FALSE(c.events[1].recurrence_id);
}

TEST(Events, VtimezoneBlocks) {
  ScopedTz tz("UTC0");
  // Both offsets are the same, so the zone has one fixed offset and an expected start is plain
  // subtraction.
  auto zone = [](const char* id, const char* to) {
    return std::string("BEGIN:VTIMEZONE\r\nTZID:") + id +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n" + "TZOFFSETFROM:" + to +
           "\r\nTZOFFSETTO:" + to + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  // The later block with the same TZID serves every event, also those between the two.
  std::string text = "BEGIN:VCALENDAR\r\n" + zone("Z", "+0100") +
                     "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Z:20240301T100000\r\nEND:VEVENT\r\n" +
                     zone("Z", "+0300") +
                     // A part without END is not added; its zone has no part and reads as local.
                     "BEGIN:VTIMEZONE\r\nTZID:Open\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                     "TZOFFSETTO:+0500\r\nEND:VTIMEZONE\r\n"
                     "BEGIN:VEVENT\r\nUID:b\r\nDTSTART;TZID=Open:20240301T100000\r\nEND:"
                     "VEVENT\r\nEND:VCALENDAR\r\n";
  Calendar c = events(text);
  ASSERT_EQ(c.events.size(), 2u);
  // 10:00 at +0300 is 07:00 UTC. The first block's +0100 would give 09:00.
  EXPECT_EQ(c.events[0].start_ms, U(2024, 3, 1, 7));
  // If the unclosed part were used, +0500 would give 05:00 UTC. The zone object still exists, but
  // it has no parts.
  EXPECT_EQ(c.events[1].start_ms, U(2024, 3, 1, 10));
  ASSERT_TRUE(c.events[1].zone);
  EXPECT_TRUE(c.events[1].zone->parts().empty());
}

TEST(Events, SeriesWhoseRuleEndsInASemicolon) {
  ScopedTz tz("UTC0");
  Calendar c = events(cal({"BEGIN:VEVENT", "UID:a", "DTSTART:20240301T100000Z",
                           "RRULE:FREQ=WEEKLY;COUNT=3;", "END:VEVENT"}));
  ASSERT_EQ(c.events.size(), 1u);
  std::vector<std::int64_t> got;
  // The window also covers 22 and 29 March, so three results show that COUNT was read despite the
  // semicolon after it.
  for (const auto& o : c.events[0].between(U(2024, 3, 1), U(2024, 4, 1))) got.push_back(o.start_ms);
  EXPECT_EQ(got,
            (std::vector<std::int64_t>{U(2024, 3, 1, 10), U(2024, 3, 8, 10), U(2024, 3, 15, 10)}));
}

TEST(Events, TzidWithEscapedCommasFindsItsZone) {
  // Falling back to the system zone would give two different instants, so both passes can only
  // agree if the named zone is found.
  for (const char* tz : {"UTC0", "America/New_York"}) {
    ScopedTz scoped(tz);
    Calendar c = events(test::read_fixture("exchange-escaped-tzid.ics"));
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].start_ms, U(2026, 3, 10, 2)) << tz;
    EXPECT_EQ(c.events[0].end_ms, U(2026, 3, 10, 3)) << tz;
  }
}

TEST(Events, TzidSpellings) {
  auto zone = [](std::string_view id, std::string_view offset) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + std::string(id) +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + std::string(offset) +
           "\r\nTZOFFSETTO:" + std::string(offset) + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  // With a zone at +0700, 10:00 becomes 03:00 UTC; a failed lookup gives 10:00 UTC, as the system
  // is at UTC. The doubled backslashes are C++ escapes: "A\\, B" reaches the reader as A\, B.
  struct Case {
    const char* written;  // the TZID line of the VTIMEZONE
    const char* param;    // the TZID parameter of DTSTART, as written
    std::int64_t start;
  } cases[] = {
      {"Plain", "Plain", U(2024, 3, 1, 3)},       {"A\\, B", "\"A, B\"", U(2024, 3, 1, 3)},
      {"A\\; B", "\"A; B\"", U(2024, 3, 1, 3)},   {"A\\\\B", "A\\B", U(2024, 3, 1, 3)},
      {"A\\, B", "\"A\\, B\"", U(2024, 3, 1, 3)},  // byte for byte
      {"A\\, B", "\"A,B\"", U(2024, 3, 1, 10)},    // no such zone: the system's
  };
  ScopedTz tz("UTC0");
  for (const auto& c : cases) {
    std::string text = "BEGIN:VCALENDAR\r\n" + zone(c.written, "+0700") +
                       "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=" + c.param +
                       ":20240301T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    Calendar cal_ = events(text);
    ASSERT_EQ(cal_.events.size(), 1u) << c.written;
    EXPECT_EQ(cal_.events[0].start_ms, c.start) << c.written << " / " << c.param;
  }
  // A byte-exact TZID wins over one that reads the same once unescaped, in either order.
  for (bool escaped_first : {true, false}) {
    std::string zones = escaped_first ? zone("X\\,Y", "+0700") + zone("X,Y", "+0300")
                                      : zone("X,Y", "+0300") + zone("X\\,Y", "+0700");
    Calendar both = events("BEGIN:VCALENDAR\r\n" + zones +
                           "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=\"X,Y\":20240301T100000\r\n"
                           "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\n"
                           "DTSTART;TZID=X\\,Y:20240301T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_EQ(both.events.size(), 2u);
    // The parameter X,Y equals one TZID exactly and the other only after unescaping. The exact one
    // has +0300, so the start is 07:00 UTC; event b matches the +0700 zone in the same way.
    EXPECT_EQ(both.events[0].start_ms, U(2024, 3, 1, 7)) << escaped_first;
    EXPECT_EQ(both.events[1].start_ms, U(2024, 3, 1, 3)) << escaped_first;
  }
}

// An older desktop calendar writes its zones' offsets without any DTSTART: a TZID that names a
// known zone then reads in that zone; one that names none reads in the system's.
TEST(Events, VtimezoneWithoutOnsetsTakesTheNamedZone) {
  // The end repeats the start on purpose: each case then checks with one value that DTSTART and
  // DTEND are read in the same zone.
  const auto text = [](std::string_view tzid, std::string_view start) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) +
           "\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
           "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
           "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=" +
           std::string(tzid) + ":" + std::string(start) + "\r\nDTEND;TZID=" + std::string(tzid) +
           ":" + std::string(start) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // The winter and summer cases together rule out a single fixed offset: 10:00 in Paris is 09:00
  // UTC in January and 08:00 UTC in July. The long TZID is recognised by the zone name at its end.
  struct Case {
    const char* tzid;
    const char* start;
    std::int64_t ms;
  } cases[] = {
      {"Europe/Paris", "20240115T100000", U(2024, 1, 15, 9)},
      {"Europe/Paris", "20240715T100000", U(2024, 7, 15, 8)},
      {"/mozilla.org/20050126_1/Europe/Paris", "20240715T100000", U(2024, 7, 15, 8)},
      {"Nowhere Standard Time", "20240715T100000", U(2024, 7, 15, 14)},
  };
  // This system zone is far from Paris, so a fallback is visible. The unknown name gives 14:00
  // UTC, which is 10:00 at four hours behind.
  ScopedTz tz("EST5EDT,M3.2.0,M11.1.0");
  for (const auto& c : cases) {
    const Calendar cal_ = events(text(c.tzid, c.start));
    ASSERT_EQ(cal_.events.size(), 1u) << c.tzid;
    EXPECT_EQ(cal_.events[0].start_ms, c.ms) << c.tzid << " " << c.start;
    EXPECT_EQ(cal_.events[0].end_ms, c.ms) << c.tzid << " " << c.start;
  }
}

TEST(Events, EventsOfOneTextShareTheirZone) {
  std::string text = test::read_fixture("google-weekly.ics");
  std::string two = text;
  // The event goes in before the closing line so that it is read as part of the same calendar. The
  // fixture must contain that line, or insert throws.
  two.insert(
      two.find("END:VCALENDAR"),
      "BEGIN:VEVENT\r\nUID:x\r\nDTSTART;TZID=America/New_York:20240305T100000\r\nEND:VEVENT\r\n");
  Calendar c = events(two);
  ASSERT_EQ(c.events.size(), 2u);
  // Compares the pointers, not the contents: both events must hold the very same zone object.
  EXPECT_EQ(c.events[0].zone.get(), c.events[1].zone.get());
}

}  // namespace
}  // namespace orlix_mail::calendar
