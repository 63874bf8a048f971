// The agenda's merge of a meeting's history, its JSON entries, and the invitation records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "calendar/helpers.hpp"

namespace orlix_mail::calendar {
namespace {

using test::U;

// One invitation text: METHOD, then VEVENTs given as property lists.
std::string text(std::string_view method,
                 std::initializer_list<std::initializer_list<std::string_view>> evs) {
  std::string out = "BEGIN:VCALENDAR\r\n";
  // An empty method leaves the METHOD line out altogether. Tests use this for a text whose method
  // the reader has to supply itself; invitations() then reports "PUBLISH".
  if (!method.empty()) out += "METHOD:" + std::string(method) + "\r\n";
  for (const auto& ev : evs) {
    out += "BEGIN:VEVENT\r\n";
    for (auto p : ev) {
      out += p;
      out += "\r\n";
    }
    out += "END:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

// Keeps just what the merge decides: the title and start that won, and the message they came from.
// The defaulted comparison lets EXPECT_EQ compare whole vectors, so order and length are checked
// too.
struct Shown {
  std::string title;
  std::int64_t start;
  std::string message;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "{" << s.title << " " << s.start << " " << s.message << "}";
}

// Text i becomes message "m" + i with the date dates[i], so an expected "m1" means the second
// text. The lookup is unchecked: dates must be at least as long as texts. The default window, 1 to
// 16 March 2024 UTC, holds two occurrences of the weekly series below.
std::vector<Shown> shown(const std::vector<std::string>& texts,
                         const std::vector<std::int64_t>& dates, std::int64_t from = U(2024, 3, 1),
                         std::int64_t to = U(2024, 3, 16)) {
  std::vector<Invite> invites;
  for (std::size_t i = 0; i < texts.size(); ++i)
    invites.push_back(Invite{"acc", "m" + std::to_string(i), texts[i], dates[i]});
  std::vector<Shown> out;
  for (const auto& e : agenda(invites, from, to))
    out.push_back({e.occurrence.summary, e.occurrence.start_ms, e.message});
  return out;
}

// Both weekly texts carry UID w, so they are versions of one meeting. This one falls on Mondays (4
// and 11 March), kWeekly1 on Tuesdays (5 and 12 March), so the dates as well as the title tell
// which version won.
const std::string kWeekly0 =
    text("REQUEST",
         {{"UID:w", "SEQUENCE:0", "SUMMARY:Old", "DTSTART:20240304T100000Z", "RRULE:FREQ=WEEKLY"}});
const std::string kWeekly1 =
    text("REQUEST",
         {{"UID:w", "SEQUENCE:1", "SUMMARY:New", "DTSTART:20240305T100000Z", "RRULE:FREQ=WEEKLY"}});

TEST(Agenda, HigherSequenceWinsInEitherOrder) {
  const std::vector<Shown> want{{"New", U(2024, 3, 5, 10), "m1"},
                                {"New", U(2024, 3, 12, 10), "m1"}};
  // The lower sequence has the later mail date here, 5 against 1. A merge that looked at dates
  // first would show "Old".
  EXPECT_EQ(shown({kWeekly0, kWeekly1}, {5, 1}), want);
  // Swapping the list changes nothing but the message name: kWeekly1 is now text 0.
  auto swapped = want;
  for (auto& s : swapped) s.message = "m0";
  EXPECT_EQ(shown({kWeekly1, kWeekly0}, {1, 5}), swapped);
}

TEST(Agenda, EqualSequenceLaterMailThenLaterInList) {
  std::string a = text("", {{"UID:x", "SUMMARY:A", "DTSTART:20240302T100000Z"}});
  std::string b = text("", {{"UID:x", "SUMMARY:B", "DTSTART:20240302T100000Z"}});
  // Neither text has a SEQUENCE, so they tie. B stands first in the list but has the later date,
  // which shows that the date is weighed before the position.
  EXPECT_EQ(shown({b, a}, {1, 0}), (std::vector<Shown>{{"B", U(2024, 3, 2, 10), "m0"}}));
  EXPECT_EQ(shown({a, b}, {1, 1}), (std::vector<Shown>{{"B", U(2024, 3, 2, 10), "m1"}}));
}

TEST(Agenda, CancelThenRequestAgain) {
  // Takes the 5 March 10:00 occurrence of kWeekly1 to 6 March 15:00, at the same sequence as the
  // series.
  std::string moved =
      text("REQUEST", {{"UID:w", "SEQUENCE:1", "SUMMARY:Moved", "DTSTART:20240306T150000Z",
                        "RECURRENCE-ID:20240305T100000Z"}});
  // Without a RECURRENCE-ID the cancellation is for the whole series, and its sequence 2 is above
  // the 1 of both the series and the override.
  std::string cancel = text("CANCEL", {{"UID:w", "SEQUENCE:2", "DTSTART:20240305T100000Z"}});
  std::string again = text("REQUEST", {{"UID:w", "SEQUENCE:3", "SUMMARY:Back",
                                        "DTSTART:20240305T100000Z", "RRULE:FREQ=WEEKLY"}});
  EXPECT_TRUE(shown({kWeekly1, moved, cancel}, {1, 2, 3}).empty());  // the override goes too
  // The series returns with sequence 3, and the old override applies again although its own
  // sequence is 1. So 5 March shows as "Moved" from m1, and 12 March as "Back" from m3.
  EXPECT_EQ(
      shown({kWeekly1, moved, cancel, again}, {1, 2, 3, 4}),
      (std::vector<Shown>{{"Moved", U(2024, 3, 6, 15), "m1"}, {"Back", U(2024, 3, 12, 10), "m3"}}));
}

TEST(Agenda, OverridesMoveOrCancelOneOccurrence) {
  // The series gives 1, 2 and 3 March. The second event names the occurrence of the 2nd and puts
  // its own title and time, 15:00, in that place.
  std::string daily = text(
      "REQUEST",
      {{"UID:d", "SUMMARY:Daily", "DTSTART:20240301T100000Z", "RRULE:FREQ=DAILY;COUNT=3"},
       {"UID:d", "SUMMARY:Later", "RECURRENCE-ID:20240302T100000Z", "DTSTART:20240302T150000Z"}});
  EXPECT_EQ(shown({daily}, {0}), (std::vector<Shown>{{"Daily", U(2024, 3, 1, 10), "m0"},
                                                     {"Later", U(2024, 3, 2, 15), "m0"},
                                                     {"Daily", U(2024, 3, 3, 10), "m0"}}));
  // The method is still REQUEST and the RECURRENCE-ID names one occurrence, so the status alone
  // must remove 3 March and leave the override of the 2nd untouched.
  std::string cancelled =
      text("REQUEST", {{"UID:d", "SEQUENCE:1", "STATUS:CANCELLED", "RECURRENCE-ID:20240303T100000Z",
                        "DTSTART:20240303T100000Z"}});
  EXPECT_EQ(
      shown({daily, cancelled}, {0, 1}),
      (std::vector<Shown>{{"Daily", U(2024, 3, 1, 10), "m0"}, {"Later", U(2024, 3, 2, 15), "m0"}}));
  // A RECURRENCE-ID written as a date on a timed series stands for the series' instance on that
  // day in the series' zone: moved, it replaces it; cancelled, it removes it; for any viewer.
  for (const char* tz : {"UTC0", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    // In Tokyo, 9 January begins at 15:00 UTC on the 8th, so a date read in the viewer's zone
    // would be another instant than in Berlin. Both passes must give the same list.
    test::ScopedTz scoped(tz);
    const auto series = std::initializer_list<std::string_view>{
        "UID:b", "SUMMARY:Daily", "DTSTART;TZID=Europe/Berlin:20240108T090000",
        "RRULE:FREQ=DAILY;COUNT=3"};
    std::string moved_by_date =
        text("REQUEST", {series,
                         {"UID:b", "SUMMARY:Later", "RECURRENCE-ID;VALUE=DATE:20240109",
                          "DTSTART;TZID=Europe/Berlin:20240109T150000"}});
    // Berlin is one hour ahead of UTC in January: the values are 8 January 08:00 UTC, 9 January
    // 14:00 UTC (15:00 in Berlin) and 10 January 08:00 UTC.
    EXPECT_EQ(shown({moved_by_date}, {0}, U(2024, 1, 1), U(2024, 2, 1)),
              (std::vector<Shown>{{"Daily", 1704700800000, "m0"},
                                  {"Later", 1704808800000, "m0"},
                                  {"Daily", 1704873600000, "m0"}}));
    std::string cancelled_by_date =
        text("REQUEST", {series,
                         {"UID:b", "STATUS:CANCELLED", "RECURRENCE-ID;VALUE=DATE:20240109",
                          "DTSTART;TZID=Europe/Berlin:20240109T090000"}});
    EXPECT_EQ(shown({cancelled_by_date}, {0}, U(2024, 1, 1), U(2024, 2, 1)),
              (std::vector<Shown>{{"Daily", 1704700800000, "m0"}, {"Daily", 1704873600000, "m0"}}));
  }
  // An override without its series is shown by itself.
  std::string alone = text("REQUEST", {{"UID:o", "SUMMARY:Alone", "RECURRENCE-ID:20240302T100000Z",
                                        "DTSTART:20240302T110000Z"}});
  EXPECT_EQ(shown({alone}, {0}), (std::vector<Shown>{{"Alone", U(2024, 3, 2, 11), "m0"}}));
}

TEST(Agenda, AllDayOverrideWithAZonedRecurrenceIdReplacesItsDay) {
  const std::string text = test::read_fixture("exchange-all-day-moved.ics");
  for (const char* tz : {"UTC0", "Asia/Tokyo"}) {
    test::ScopedTz scoped(tz);
    // Has to be called while the scoped zone is in force: local_ms uses the zone of this pass, so
    // the expected instants move with the viewer.
    auto day = [](unsigned m, unsigned d) { return local_ms(test::W(2026, m, d)); };
    std::vector<Invite> invites{{"acc", "m0", text, 0}};
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const auto& e : agenda(invites, day(2, 1), day(4, 1)))
      got.emplace_back(e.occurrence.summary, e.occurrence.start_ms);
    // The whole list is compared, so an original occurrence left beside its moved one would be a
    // fourth entry and fail.
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::int64_t>>{{"Team walk", day(2, 19)},
                                                                 {"Team walk (moved)", day(2, 27)},
                                                                 {"Team walk", day(3, 5)}}))
        << tz;
  }
}

TEST(Agenda, ReplyChangesNothingAndEmptyInputGivesNothing) {
  std::string reply =
      text("REPLY", {{"UID:w", "SEQUENCE:9", "SUMMARY:Reply", "DTSTART:20240305T100000Z"}});
  // The reply's sequence 9 is above the 1 of the series. If it took part in the merge, a single
  // event would replace the two weekly occurrences.
  EXPECT_EQ(shown({kWeekly1, reply}, {1, 9}).size(), 2u);
  EXPECT_TRUE(shown({reply}, {9}).empty());
  EXPECT_TRUE(agenda({}, 0, INT64_MAX).empty());
}

TEST(Agenda, SortedByStartThenTitleBytes) {
  // The events stand in the exact reverse of the expected order, so input order cannot pass for
  // sorting. At equal starts bytes decide: 'B' (0x42) comes before 'b' (0x62), and "Board" before
  // the longer "Board meeting".
  std::string t = text("", {{"UID:1", "SUMMARY:board", "DTSTART:20240302T100000Z"},
                            {"UID:2", "SUMMARY:Board meeting", "DTSTART:20240302T100000Z"},
                            {"UID:3", "SUMMARY:Board", "DTSTART:20240302T100000Z"},
                            {"UID:4", "SUMMARY:Early", "DTSTART:20240302T090000Z"}});
  std::vector<std::string> titles;
  for (const auto& s : shown({t}, {0})) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Early", "Board", "Board meeting", "board"}));
}

TEST(AgendaEntry, JsonInKeyOrderWithColorOrNull) {
  AgendaEntry e{Occurrence{"u", "T\"itle", "Here", "Olga", 1000, 2000, true}, "a1", "a1:2:3"};
  // An account with an empty colour differs from an account without one: the first is written as
  // "", the second, tested with an empty map below, as null.
  std::map<std::string, std::string> colors{{"a1", ""}};
  EXPECT_EQ(
      entry_json(e, colors),
      R"({"account":"a1","allDay":true,"color":"","end":2000,"location":"Here","message":"a1:2:3",)"
      R"("organizer":"Olga","start":1000,"title":"T\"itle"})");
  colors["a1"] = "#e11d48";
  EXPECT_NE(entry_json(e, colors).find(R"("color":"#e11d48")"), std::string::npos);
  EXPECT_NE(entry_json(e, {}).find(R"("color":null)"), std::string::npos);
}

TEST(Invitations, RecordsOfEveryEvent) {
  std::string t =
      text("", {{"UID:m", "SUMMARY:Master", "DTSTART:20240302T100000Z", "DTEND:20240302T110000Z",
                 "ORGANIZER;CN=o@x:mailto:o@x", "ATTENDEE;CN=A;PARTSTAT=DECLINED:mailto:a@x",
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,FR", "LOCATION:Hall"},
                {"UID:m", "SUMMARY:Moved", "RECURRENCE-ID:20240309T100000Z", "STATUS:CANCELLED",
                 "DTSTART:20240309T120000Z"}});
  auto inv = invitations(t);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0].method, "PUBLISH");
  // A CN that merely repeats the address counts as no name, so the name is empty here.
  EXPECT_EQ(inv[0].organizer, (Person{"", "o@x"}));
  EXPECT_EQ(inv[0].attendees, (std::vector<Attendee>{{"A", "a@x", "declined"}}));
  EXPECT_EQ(inv[0].repeats, "every Monday, Tuesday and Friday");
  EXPECT_EQ(inv[0].end - inv[0].start, 3600000);
  EXPECT_EQ(inv[0].location, "Hall");
  EXPECT_EQ(inv[1].uid, "m");
  // A cancelled event still gets its record; the flag carries the news.
  EXPECT_TRUE(inv[1].cancelled);
  EXPECT_FALSE(inv[1].repeats);
  // An unset value drops its key here, unlike the agenda entry's color, which is written as null.
  EXPECT_EQ(to_json(inv[1]).find("repeats"), std::string::npos);
  EXPECT_EQ(invitations(text("REQUEST", {{"UID:x", "DTSTART:20240302T100000Z"}}))[0].method,
            "REQUEST");
  EXPECT_TRUE(invitations("not a calendar").empty());
}

// Whether the words tell the dates (UTC day numbers, in order) the expansion gave.
bool words_tell(const std::string& words, const std::vector<std::int64_t>& days) {
  if (days.empty()) return false;
  // This word names neither a day nor an interval, so no dates can contradict it.
  if (words == "repeats") return true;
  static const std::string names[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
  // Day 0, 1 January 1970, was a Thursday: (0 + 3) % 7 is 3. Adding 7 before the second remainder
  // keeps days before 1970 within 0 to 6.
  const auto weekday = [](std::int64_t d) { return ((d + 3) % 7 + 7) % 7; };  // Monday 0
  const auto ymd = [](std::int64_t d) {
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{d}}};
  };
  // "every Monday and Friday": exactly the days of those names from the first to the last.
  std::set<std::int64_t> named;
  for (std::int64_t i = 0; i < 7; ++i)
    if (words.find(names[i]) != std::string::npos) named.insert(i);
  if (!named.empty()) {
    const std::set<std::int64_t> have(days.begin(), days.end());
    // Needs days in ascending order. Both kinds of error fail: a named day that is missing, and a
    // date on a day not named. For "every Monday and Friday" from 4 March, the 5th to 7th must be
    // absent and the 8th present.
    for (std::int64_t d = days.front(); d <= days.back(); ++d)
      if (have.contains(d) != named.contains(weekday(d))) return false;
    return true;
  }
  // "every day", "every 3 weeks", ...
  std::istringstream in(words.substr(6));
  // The first six characters, "every ", are already skipped. When no digit follows, as in "every
  // day", the interval stays 1.
  std::int64_t n = 1;
  if (std::isdigit(static_cast<unsigned char>(words[6]))) in >> n;
  std::string unit;
  in >> unit;
  if (unit.ends_with('s')) unit.pop_back();
  const auto first = ymd(days.front());
  // Counting months through the years lets the interval cross a year's end: March 2024 is 24291,
  // September 2024 is 24297, and the difference of 6 fits "every 6 months".
  const int months0 =
      static_cast<int>(first.year()) * 12 + static_cast<int>(unsigned(first.month()));
  for (std::size_t i = 0; i < days.size(); ++i) {
    const auto here = ymd(days[i]);
    const int months =
        static_cast<int>(here.year()) * 12 + static_cast<int>(unsigned(here.month()));
    if (unit == "day" && days[i] != days.front() + static_cast<std::int64_t>(i) * n) return false;
    if (unit == "week") {
      // The same week days, in every n-th week only.
      const std::int64_t week =
          (days[i] - weekday(days[i]) - days.front() + weekday(days.front())) / 7;
      // The week is the distance between the two dates' Mondays. From Monday 4 March, Thursday the
      // 7th is in week 0 and Monday the 18th in week 2, so both fit an interval of 2.
      if (week % n != 0) return false;
      // Looks for gaps: each date needs its partner n weeks on, unless that lies past the last
      // date collected. The binary search relies on the ascending order.
      if (days[i] + 7 * n <= days.back() &&
          !std::binary_search(days.begin(), days.end(), days[i] + 7 * n))
        return false;
    }
    if (unit == "month" && (here.day() != first.day() || (months - months0) % n != 0)) return false;
    if (unit == "year" &&
        (here.day() != first.day() || here.month() != first.month() ||
         (static_cast<int>(here.year()) - static_cast<int>(first.year())) % n != 0))
      return false;
  }
  // A unit that is none of these four passed through the loop unchecked and must be refused here.
  return unit == "day" || unit == "week" || unit == "month" || unit == "year";
}

// The card's words for a rule, and the dates that rule gives, agree.
TEST(Repeats, RuleInWordsTellsTheExpandedDates) {
  // Words are expected only where they tell the full rule. A monthly rule with a bare FR gives
  // each Friday, hence "every Friday"; with INTERVAL=2 it skips whole months, so it falls back to
  // "repeats".
  struct Case {
    const char* rule;
    const char* start;  // a day the rule itself gives
    const char* words;  // none: the key is left out
  } cases[] = {
      {"FREQ=DAILY", "20240304", "every day"},
      {"FREQ=DAILY;INTERVAL=3", "20240304", "every 3 days"},
      {"FREQ=DAILY;BYDAY=MO,FR", "20240304", "every Monday and Friday"},
      {"FREQ=DAILY;INTERVAL=2;BYDAY=MO", "20240304", "repeats"},
      {"FREQ=WEEKLY", "20240304", "every week"},
      {"FREQ=WEEKLY;BYDAY=WE", "20240306", "every Wednesday"},
      {"FREQ=WEEKLY;BYDAY=FR,MO", "20240304", "every Friday and Monday"},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH", "20240304", "every 2 weeks"},
      {"FREQ=WEEKLY;BYMONTH=3", "20240304", "repeats"},
      {"FREQ=MONTHLY", "20240304", "every month"},
      {"FREQ=MONTHLY;BYDAY=FR", "20240308", "every Friday"},
      {"FREQ=MONTHLY;BYDAY=MO,FR", "20240304", "every Monday and Friday"},
      {"FREQ=MONTHLY;BYDAY=2TU", "20240312", "repeats"},
      {"FREQ=MONTHLY;INTERVAL=2;BYDAY=FR", "20240308", "repeats"},
      {"FREQ=MONTHLY;BYMONTHDAY=4", "20240304", "repeats"},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-1", "20240325", "repeats"},
      {"FREQ=MONTHLY;INTERVAL=6", "20240304", "every 6 months"},
      {"FREQ=YEARLY", "20240304", "every year"},
      {"FREQ=YEARLY;INTERVAL=2", "20240304", "every 2 years"},
      {"FREQ=YEARLY;BYDAY=TU", "20240305", "every Tuesday"},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=TU", "20240305", "repeats"},
      {"FREQ=WEEKLY;BYHOUR=9,17", "20240304", nullptr},
  };
  for (const auto& c : cases) {
    const std::string dtstart = std::string("DTSTART:") + c.start + "T100000Z";
    const std::string rrule = std::string("RRULE:") + c.rule;
    const std::string t = text("", {{"UID:r", dtstart, rrule}});
    const auto inv = invitations(t);
    ASSERT_EQ(inv.size(), 1u) << c.rule;
    EXPECT_EQ(inv[0].repeats, c.words ? std::optional<std::string>(c.words) : std::nullopt)
        << c.rule;
    if (!c.words) {
      EXPECT_EQ(to_json(inv[0]).find("repeats"), std::string::npos) << c.rule;
      continue;
    }
    std::vector<std::int64_t> days;
    const Calendar cal = events(t);
    for (const Occurrence& o : cal.events.at(0).between(inv[0].start, U(2030, 1, 1), {})) {
      if (days.size() == 60) break;
      // The start is 10:00 UTC, so the division drops the time and leaves the UTC day number
      // words_tell expects.
      days.push_back(o.start_ms / 86400000);
    }
    // Too few dates would let wrong words pass. The two-year rule just reaches the minimum before
    // 2030: 2024, 2026 and 2028.
    EXPECT_GE(days.size(), 3u) << c.rule;
    EXPECT_TRUE(words_tell(c.words, days)) << c.rule << " -> " << c.words;
  }
}

}  // namespace
}  // namespace orlix_mail::calendar

namespace orlix_mail::calendar {
namespace {

TEST(AgendaOfState, WindowFromLocalMidnightAndJsonEntries) {
  test::ScopedTz tz("America/Santiago");
  // 8 September 2024 begins at 01:00 local (04:00 UTC): midnight does not exist that day.
  EXPECT_EQ(local_midnight(test::U(2024, 9, 8, 15)), test::U(2024, 9, 8, 4));
  // 03:00 UTC is 23:00 on the 7th at four hours behind UTC, so the day in question began at 04:00
  // UTC on the 7th.
  EXPECT_EQ(local_midnight(test::U(2024, 9, 8, 3)),
            test::U(2024, 9, 7, 4));  // still the 7th locally
  std::string t =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nSUMMARY:Lunch\r\nDTSTART;VALUE=DATE:20240908\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const Invite invite{"a1", "a1:4:7", t, 0};
  const std::int64_t from = local_midnight(test::U(2024, 9, 8, 15));
  // The window is 15 days long and starts at the event's own start, which must count as inside.
  // The end is 86400000 ms after the start, and the missing location and organizer appear as empty
  // strings.
  EXPECT_EQ(
      agenda_json({&invite, 1}, from, from + 1296000000, {{"a1", "#0ea5e9"}}),
      std::vector<std::string>{
          R"({"account":"a1","allDay":true,"color":"#0ea5e9","end":1725854400000,"location":"",)"
          R"("message":"a1:4:7","organizer":"","start":1725768000000,"title":"Lunch"})"});
}

}  // namespace
}  // namespace orlix_mail::calendar
