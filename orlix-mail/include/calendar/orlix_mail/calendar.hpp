// The calendar: reading iCalendar text (content lines, events, time zones, rules), turning
// wall times into instants, expanding recurrences, merging invitations into the agenda, the
// invitation records of an opened message, and the iTIP REPLY that answers one.
//
// Everything here is a pure function of its arguments and of the system's time zone (read
// through localtime_r, so it honours TZ; call tzset() after changing TZ). Nothing fails:
// text that cannot be read shows only as missing data. Work is bounded on any input: the
// expansion caps periods and candidates per event and per call. Safe on any thread.
//
// Instants are signed 64-bit milliseconds since the Unix epoch ("ms").
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"

namespace date {
class time_zone;
}

namespace orlix_mail::calendar {

// ---- Content lines and values ----

// A date and a time of day with no zone attached, in whole seconds.
using Wall = std::chrono::local_seconds;

// Builds a wall time; gives nothing when the fields do not form a date and time.
std::optional<Wall> wall(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                         int second = 0);

struct Line {
  std::string name;                                         // upper-cased, double quotes removed
  std::vector<std::pair<std::string, std::string>> params;  // key upper-cased; quotes removed
  std::string value;                                        // as written
  bool operator==(const Line&) const = default;
};

struct Naive {
  Wall wall;
  bool utc = false;        // the value ended in "Z"
  bool date_only = false;  // a DATE, not a DATE-TIME
  bool operator==(const Naive&) const = default;
};

struct ByDay {
  std::int64_t ordinal = 0;  // 0 when written without a number
  std::chrono::weekday weekday;
  bool operator==(const ByDay&) const = default;
};

std::vector<Line> lines(std::string_view text);
std::optional<Line> split_line(std::string_view line);
std::string unescape(std::string_view value);
std::optional<Naive> naive(std::string_view value);
std::optional<std::int32_t> offset(std::string_view value);
std::optional<ByDay> by_day(std::string_view item);
std::string mailto(std::string_view value);
// A parameter value ready to stand after "=": double quotes and control characters are
// dropped (no value may break the line it stands in), and the rest is quoted when it holds
// "," ":" or ";".
std::string param_value(std::string_view value);
// A DURATION value in ms, or nothing when unreadable.
std::optional<std::int64_t> duration_ms(std::string_view value);

// ---- Time zones and wall times ----

// One STANDARD or DAYLIGHT block of a VTIMEZONE.
struct ZonePart {
  std::optional<Wall> start;
  std::int32_t offset_to = 0;
  std::int32_t offset_from = 0;
  std::vector<Wall> rdates;
  std::optional<std::uint32_t> by_month;
  std::optional<ByDay> by_day;
  std::optional<std::int64_t>
      until;  // UNTIL of the block's rule, ms; rule onsets after it don't count
  bool operator==(const ZonePart&) const = default;
};

// A time zone: the parts of a VTIMEZONE, or a zone of the tz database (found by an IANA or
// Windows name when the text has no VTIMEZONE for a TZID).
class Zone {
 public:
  Zone() = default;
  explicit Zone(std::vector<ZonePart> parts);
  static Zone named(const date::time_zone* tz);
  static const std::shared_ptr<const Zone>& utc();

  const std::vector<ZonePart>& parts() const { return parts_; }
  const date::time_zone* tz() const { return tz_; }

  // The offset (seconds east of UTC) for a wall time, or nothing when the zone has no part
  // with a start (the caller then uses the system zone).
  std::optional<std::int32_t> offset_at(Wall w) const;
  // The largest offset of any part, in seconds either way.
  std::int64_t reach() const { return reach_; }

 private:
  struct Onset {
    Wall at;
    std::uint32_t part;
    std::uint32_t order;  // position in the part: start, then rdates
  };
  std::vector<ZonePart> parts_;
  std::vector<Onset> onsets_;         // start and RDATE onsets, sorted by (at, part, order)
  std::vector<std::uint32_t> ruled_;  // parts with both BYMONTH and BYDAY
  const date::time_zone* tz_ = nullptr;
  std::int64_t reach_ = 0;
};

// Resolves a TZID that has no VTIMEZONE: an IANA name, else a Windows zone name; nothing
// when neither knows it.
std::shared_ptr<const Zone> named_zone(std::string_view tzid);

// ms of a wall time in a zone (or in the system zone when there is none, or it has no part
// with a start). A time in a gap takes the offset in force before the gap; a time that occurs
// twice gives the earlier instant.
std::int64_t to_ms(Wall w, bool utc, const Zone* zone);
// ms of a wall time in the system zone, with the same gap and overlap rules.
std::int64_t local_ms(Wall w);
// ms of a wall time read as UTC.
std::int64_t utc_ms(Wall w);
// ms of 00:00:00 in the system zone on the local date that holds `now_ms` (the start of the
// agenda window of the mail state).
std::int64_t local_midnight(std::int64_t now_ms);

std::optional<std::chrono::year_month_day> nth_weekday(std::int32_t year, std::uint32_t month,
                                                       std::int64_t n, std::chrono::weekday wd);
std::optional<std::chrono::year_month_day> month_day(std::int32_t year, std::uint32_t month,
                                                     std::int64_t day);

// ---- Events and rules ----

struct Rule {
  std::string freq;  // "DAILY", "WEEKLY", "MONTHLY" or "YEARLY"
  std::int64_t interval = 1;
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> until;  // ms
  std::optional<Naive>
      until_written;  // UNTIL as written: a floating one is read in the series' zone
  std::vector<ByDay> by_day;
  std::vector<std::uint32_t> by_month;
  std::vector<std::int64_t> by_month_day;
  std::vector<std::int64_t> by_set_pos;
  std::chrono::weekday week_start = std::chrono::Monday;
  // A part this reader does not expand (BYWEEKNO, BYYEARDAY, BYHOUR, BYMINUTE, BYSECOND, an
  // unusable BYSETPOS): the series then gives only its DTSTART occurrence.
  bool unsupported = false;
  bool operator==(const Rule&) const = default;
};

// One RRULE value, or nothing when unreadable. UNTIL without "Z" is read in the system zone
// here; `events` reads it again in the series' zone.
std::optional<Rule> rule(std::string_view value);

// One expanded appearance of an event.
struct Occurrence {
  std::string uid;
  std::string summary;
  std::string location;
  std::string organizer;  // CN, else address; empty without ORGANIZER
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool all_day = false;
  bool operator==(const Occurrence&) const = default;
};

struct Event {
  std::string uid;
  std::string summary;
  std::string location;
  std::string organizer_name;
  std::string organizer_address;
  std::vector<Attendee> attendees;  // status lower-cased, "needs-action" without PARTSTAT
  std::int64_t sequence = 0;
  bool cancelled = false;
  bool all_day = false;
  std::optional<Wall> start;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::shared_ptr<const Zone> zone;  // shared between the events of one text, never changed
  std::optional<Rule> rule;
  std::vector<std::int64_t> exdates;  // document order
  // The EXDATEs written as dates, at 00:00: each removes the instances on that day in the
  // series' zone (a timed instance never falls on the midnight `exdates` holds for it).
  std::vector<Wall> exdate_days;
  std::optional<std::int64_t> recurrence_id;
  // The RECURRENCE-ID's date as written, in its own zone, at 00:00: an all-day series is
  // matched by date, since servers write its days as midnight in a zone of their choosing.
  std::optional<Wall> recurrence_date;
  // The RECURRENCE-ID was written as a DATE: on a timed series it stands for the series'
  // instance on that day in the series' zone.
  bool recurrence_date_only = false;
  std::optional<std::string> recurrence_line;

  // Occurrences whose span meets [from, to), leaving out the starts in leave_out.
  std::vector<Occurrence> between(std::int64_t from, std::int64_t to,
                                  std::span<const std::int64_t> leave_out = {}) const;
  Occurrence occurrence(std::int64_t start) const;
};

struct Calendar {
  std::string method;  // upper-cased and trimmed; empty when absent
  std::vector<Event> events;
};

Calendar events(std::string_view text);

// ---- Invitations of a message ----

// The rule in words: "every Monday and Friday", "every 2 weeks".
std::string repeats(const Rule& rule);
std::vector<Invitation> invitations(const Calendar& calendar);
std::vector<Invitation> invitations(std::string_view text);

// ---- Agenda ----

// One stored invitation; text refers to the store row, which must outlive the call.
struct Invite {
  std::string account;
  std::string message;
  std::string_view text;
  std::int64_t date = 0;
};

struct AgendaEntry {
  Occurrence occurrence;
  std::string account;
  std::string message;
  bool operator==(const AgendaEntry&) const = default;
};

// At most this many repeating events of one invitation text are expanded: one hostile text
// must not stall every request for the state. Real invitations hold one or a few.
inline constexpr std::size_t kMaxSeriesPerText = 100;

// What the bound left out of one agenda.
struct LeftOut {
  std::size_t series = 0;  // repeating events not expanded
  std::size_t texts = 0;   // the invitation texts they came from
};

// The agenda of [from, to). A repeating event that begins at or after `to` is not expanded
// (it has nothing in the window); of the others, the first kMaxSeriesPerText of each text are,
// and the rest are counted in `left_out` when given.
std::vector<AgendaEntry> agenda(std::span<const Invite> invites, std::int64_t from, std::int64_t to,
                                LeftOut* left_out = nullptr);

// The page's agenda object: keys "account", "allDay", "color" (the account's color, null when
// the account is not in the map), "end", "location", "message", "organizer", "start", "title".
void write(json::Writer& w, const AgendaEntry& entry,
           const std::map<std::string, std::string>& colors);
std::string entry_json(const AgendaEntry& entry, const std::map<std::string, std::string>& colors);
// The agenda of the mail state in one call: the entries of [from, to) as JSON objects.
std::vector<std::string> agenda_json(std::span<const Invite> invites, std::int64_t from,
                                     std::int64_t to,
                                     const std::map<std::string, std::string>& colors);

// ---- Replies ----

struct Reply {
  std::string text;  // folded lines, CR LF after each
  std::string title;
  Person organizer;
};

// The iTIP REPLY of `me` with `partstat` ("ACCEPTED", "DECLINED", "TENTATIVE") to the first
// event of the invitation that is not cancelled.
Result<Reply> reply(std::string_view text, const Person& me, std::string_view partstat,
                    std::int64_t now_ms);

// One content line folded at 75 octets without splitting a character, ending in CR LF.
std::string fold(std::string_view line);

}  // namespace orlix_mail::calendar
