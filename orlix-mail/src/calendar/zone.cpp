// Wall times to instants: VTIMEZONE parts, zones of the tz database and the system zone.
// Every form reads a time in a gap with the offset in force before the gap and a time that
// occurs twice as the earlier instant.
#include <date/tz.h>
#include <unicode/ucal.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <vector>

#include "internal.hpp"

namespace orlix_mail::calendar {

using namespace detail;

namespace {

std::int64_t year_of(Wall w) {
  return static_cast<int>(ymd_of(wall_day(w)).year());
}

// The system zone's offset at instant t, in seconds east of UTC with daylight saving included.
std::optional<std::int32_t> system_offset(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Older tools name a zone after their own path ("/mozilla.org/20050126_1/America/Chicago"):
// the longest tail of two or more parts that is a zone of the database. One part alone
// ("Chicago", "UTC") is too loose a guess.
template <class Locate>
const date::time_zone* zone_in_path(std::string_view tzid, const Locate& locate) {
  // Bounds the splitting and the lookups that follow, whatever length the calendar gives.
  if (tzid.size() > 256) return nullptr;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= tzid.size();) {
    const std::size_t slash = std::min(tzid.find('/', at), tzid.size());
    // Empty parts, from a leading or doubled slash, are skipped.
    if (slash > at) parts.push_back(tzid.substr(at, slash - at));
    at = slash + 1;
  }
  // Zone names are made of these; anything else (a "..", a blank) is no zone's name.
  const auto plain = [](std::string_view part) {
    // Refuses "." and ".." as well as hidden names, so that a lookup cannot climb out of the zone
    // directory.
    if (part.starts_with('.')) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-' || c == '+' || c == '.';
    });
  };
  // No zone's name has more than three parts (America/Argentina/Buenos_Aires).
  std::size_t from = parts.size();
  while (from > 0 && from + 3 > parts.size() && plain(parts[from - 1])) --from;
  // Goes from the longest tail to the shortest. For the path above, from is 1 of 4 parts, so
  // "20050126_1/America/Chicago" is tried first and then "America/Chicago"; the bound stops before
  // a single part.
  for (std::size_t i = from; i + 2 <= parts.size(); ++i) {
    std::string name(parts[i]);
    for (std::size_t k = i + 1; k < parts.size(); ++k) (name += '/') += parts[k];
    if (const date::time_zone* tz = locate(name)) return tz;
  }
  return nullptr;
}

}  // namespace

std::int64_t utc_ms(Wall w) {
  return wall_seconds(w) * 1000;
}

// Takes the local date and converts its midnight anew instead of subtracting the time of day,
// since the offset may have changed between midnight and now. If the date cannot be had, now_ms
// comes back unchanged.
std::int64_t local_midnight(std::int64_t now_ms) {
  const std::int64_t secs = now_ms >= 0 ? now_ms / 1000 : -((-(now_ms + 1)) / 1000) - 1;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return now_ms;
  auto day = day_number(static_cast<std::int64_t>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday);
  if (!day) return now_ms;
  return local_ms(make_wall(*day, 0));
}

std::int64_t local_ms(Wall w) {
  // The wall time is counted as if it were UTC, so the instant wanted is s minus the right offset.
  const std::int64_t s = wall_seconds(w);
  // Offsets stay within a day, so the offsets in force a day and a half either side are
  // the only ones the wall time can be read in.
  constexpr std::int64_t kReach = 36 * 3600;
  auto before = system_offset(s - kReach);
  auto here = system_offset(s);
  auto after = system_offset(s + kReach);
  if (!before || !here || !after) return utc_ms(w);
  std::optional<std::int64_t> best;
  const std::int32_t offsets[] = {*before, *here, *after};
  for (int i = 0; i < 3; ++i) {
    const std::int32_t o = offsets[i];
    if ((i > 0 && o == offsets[0]) || (i > 1 && o == offsets[1])) continue;
    // An offset counts only if it is in force at the very instant it leads to. When clocks go back
    // from -4 to -5 hours, 01:30 passes with both, as 05:30 and 06:30 UTC, and the smaller is
    // kept.
    auto at = system_offset(s - o);
    if (at && *at == o && (!best || s - o < *best)) best = s - o;
  }
  if (best) return *best * 1000;
  // In a gap: the offset before it.
  return (s - *before) * 1000;
}

// Lists each part's start and extra dates as onsets, and notes in ruled_ the parts with a yearly
// rule, whose onsets offset_at works out on demand. A part without a start adds no onset.
Zone::Zone(std::vector<ZonePart> parts) : parts_(std::move(parts)) {
  for (std::uint32_t i = 0; i < parts_.size(); ++i) {
    const ZonePart& p = parts_[i];
    if (!p.start) continue;
    onsets_.push_back({*p.start, i, 0});
    for (std::uint32_t k = 0; k < p.rdates.size(); ++k) onsets_.push_back({p.rdates[k], i, k + 1});
    if (p.by_month && p.by_day) ruled_.push_back(i);
  }
  // Raises reach_ to the largest offset, either way, of any part. Widening before the negation
  // keeps the lowest int32 value from overflowing.
  for (const ZonePart& p : parts_)
    for (std::int32_t o : {p.offset_to, p.offset_from})
      reach_ = std::max<std::int64_t>(reach_, o < 0 ? -static_cast<std::int64_t>(o) : o);
  // offset_at searches this list by halves and needs it sorted. Part and order settle equal times,
  // so the same onset wins each time.
  std::sort(onsets_.begin(), onsets_.end(), [](const Onset& a, const Onset& b) {
    return std::tie(a.at, a.part, a.order) < std::tie(b.at, b.part, b.order);
  });
}

Zone Zone::named(const date::time_zone* tz) {
  Zone z;
  z.tz_ = tz;
  return z;
}

const std::shared_ptr<const Zone>& Zone::utc() {
  static const std::shared_ptr<const Zone> zone = [] {
    ZonePart p;
    // Starting at the lowest date, the part is in force for any wall time in range.
    p.start = min_wall();
    return std::make_shared<const Zone>(Zone(std::vector<ZonePart>{p}));
  }();
  return zone;
}

// Finds the latest onset at or before w, listed or made by a rule, and takes that part's offset.
// Nothing comes back when the database lookup throws or no part has a start.
std::optional<std::int32_t> Zone::offset_at(Wall w) const {
  if (tz_ != nullptr) {
    try {
      auto info = tz_->get_info(date::local_seconds{std::chrono::seconds{wall_seconds(w)}});
      // For a gap and for a repeated time alike, `first` is the offset before the change.
      return static_cast<std::int32_t>(info.first.offset.count());
    } catch (...) {
      return std::nullopt;
    }
  }
  if (onsets_.empty()) return std::nullopt;

  struct Pick {
    Wall at;
    std::uint32_t part;
    std::uint32_t order;
  };
  std::optional<Pick> latest;
  // Finds the last onset not after w; the second search then steps back to the first of those at
  // the same time, the one that wins a tie.
  auto it = std::upper_bound(onsets_.begin(), onsets_.end(), w,
                             [](Wall v, const Onset& o) { return v < o.at; });
  if (it != onsets_.begin()) {
    Wall at = std::prev(it)->at;
    auto first =
        std::lower_bound(onsets_.begin(), it, at, [](const Onset& o, Wall v) { return o.at < v; });
    latest = Pick{first->at, first->part, first->order};
  }
  Pick earliest{onsets_.front().at, onsets_.front().part, onsets_.front().order};

  const std::int64_t year = year_of(w);
  for (std::uint32_t i : ruled_) {
    const ZonePart& p = parts_[i];
    const std::int64_t start_day = wall_day(*p.start);
    const std::int64_t tod = wall_second_of_day(*p.start);
    // A rule gives one onset a year. This year's may still lie ahead of w, as an October change
    // does in January, so last year's is needed too.
    std::int64_t years[4] = {year - 1, year, 0, 0};
    int n_years = 2;
    if (p.until) {
      // A rule that ended long ago: its last onsets still count.
      std::int64_t until_day =
          *p.until >= 0 ? *p.until / 86400000 : -((-*p.until + 86399999) / 86400000);
      std::int64_t uy = static_cast<int>(ymd_of(std::clamp(until_day, kMinDay, kMaxDay)).year());
      if (uy < year - 1) {
        // The onset in the closing year may fall after the end: with an end in April 2006, an
        // October rule last applied in 2005. Hence both years are tried.
        years[2] = uy - 1;
        years[3] = uy;
        n_years = 4;
      }
    }
    for (int k = 0; k < n_years; ++k) {
      if (years[k] < kMinYear || years[k] > kMaxYear) continue;
      auto date = nth_weekday(static_cast<std::int32_t>(years[k]), *p.by_month, p.by_day->ordinal,
                              p.by_day->weekday);
      if (!date) continue;
      std::int64_t day = day_of(*date);
      if (day < start_day) continue;
      Wall at = make_wall(day, tod);
      // The end is an instant while the onset is a wall time, read in the offset before the
      // change; subtracting offset_from makes the two comparable.
      if (p.until && (wall_seconds(at) - p.offset_from) * 1000 > *p.until) continue;
      // Numbers rule onsets after the start (0) and the extra dates (1 upwards), so no two onsets
      // of a part share an order.
      std::uint32_t order =
          static_cast<std::uint32_t>(p.rdates.size()) + 1 + static_cast<std::uint32_t>(k);
      auto key = [](const Pick& x) { return std::tie(x.at, x.part, x.order); };
      Pick cand{at, i, order};
      // At equal times the lower part and order win, as in the sorted list.
      if (at <= w && (!latest || at > latest->at || (at == latest->at && key(cand) < key(*latest))))
        latest = cand;
      if (key(cand) < key(earliest)) earliest = cand;
    }
  }
  // Before the first onset, the offset that onset changes from applies.
  if (!latest) return parts_[earliest.part].offset_from;
  const ZonePart& p = parts_[latest->part];
  // With a change at 02:00 from -18000 to -14400, times up to 03:00 were skipped, so 02:30 still
  // reads as -18000. When clocks go back, a repeated time lies before the onset and has the older
  // offset already.
  if (p.offset_to > p.offset_from &&
      wall_seconds(w) < wall_seconds(latest->at) + (p.offset_to - p.offset_from))
    return p.offset_from;  // in the hour skipped by this onset
  return p.offset_to;
}

// Tries the name as a database zone, then as a Windows name such as "Eastern Standard Time", then
// as a path ending in a zone. Null means none matched.
std::shared_ptr<const Zone> named_zone(std::string_view tzid) {
  if (tzid.empty()) return nullptr;
  auto locate = [](const std::string& name) -> const date::time_zone* {
    try {
      return date::locate_zone(name);
    } catch (...) {
      return nullptr;
    }
  };
  const date::time_zone* tz = locate(std::string(tzid));
  if (tz == nullptr && tzid.size() < 128) {
    UErrorCode status = U_ZERO_ERROR;
    UChar win[128];
    int32_t win_len = 0;
    u_strFromUTF8(win, 128, &win_len, tzid.data(), static_cast<int32_t>(tzid.size()), &status);
    // ICU reports a result that fills the buffer exactly as a warning, not a failure, so the
    // length is tested as well.
    if (U_SUCCESS(status) && win_len < 128) {
      UChar id[128];
      int32_t id_len = ucal_getTimeZoneIDForWindowsID(win, win_len, nullptr, id, 128, &status);
      if (U_SUCCESS(status) && id_len > 0 && id_len < 128) {
        char utf8[512];
        int32_t utf8_len = 0;
        u_strToUTF8(utf8, sizeof utf8, &utf8_len, id, id_len, &status);
        if (U_SUCCESS(status) && utf8_len > 0 && utf8_len < static_cast<int32_t>(sizeof utf8))
          tz = locate(std::string(utf8, static_cast<std::size_t>(utf8_len)));
      }
    }
  }
  if (tz == nullptr) tz = zone_in_path(tzid, locate);
  if (tz == nullptr) return nullptr;
  return std::make_shared<const Zone>(Zone::named(tz));
}

// The UTC mark outranks the zone. Without a zone, or when it has no offset to give, the system
// zone decides. 09:00 at offset 3600 becomes 08:00 UTC.
std::int64_t to_ms(Wall w, bool utc, const Zone* zone) {
  if (utc) return utc_ms(w);
  if (zone != nullptr) {
    if (auto off = zone->offset_at(w)) return (wall_seconds(w) - *off) * 1000;
  }
  return local_ms(w);
}

// The n-th given weekday of a month, counted from its end when n is negative.
std::optional<std::chrono::year_month_day> nth_weekday(std::int32_t year, std::uint32_t month,
                                                       std::int64_t n, std::chrono::weekday wd) {
  // No month holds more than five of one weekday.
  if (n == 0 || n > 5 || n < -5 || month < 1 || month > 12) return std::nullopt;
  auto first = day_number(year, month, 1);
  if (!first) return std::nullopt;
  const unsigned want = monday_index(wd);
  std::int64_t result;
  if (n > 0) {
    // Days from the 1st to the first wanted weekday. For the second Sunday of March 2024, the 1st
    // is a Friday: (6 - 4 + 7) % 7 = 2, and 1 + 7 + 2 is the 10th.
    std::int64_t d = (static_cast<std::int64_t>(want) - weekday_of_day(*first) + 7) % 7;
    result = *first + (n - 1) * 7 + d;
  } else {
    auto next = month == 12 ? day_number(static_cast<std::int64_t>(year) + 1, 1, 1)
                            : day_number(year, month + 1, 1);
    std::int64_t last = next ? *next - 1 : *first + 30;  // 32767-12 has 31 days
    // The same, backwards from the last day. For the last Sunday of October 2024, the 31st is a
    // Thursday: (3 - 6 + 7) % 7 = 4, which gives the 27th.
    std::int64_t d = (static_cast<std::int64_t>(weekday_of_day(last)) - want + 7) % 7;
    result = last - ((-n - 1) * 7 + d);
  }
  auto ymd = ymd_of(result);
  // A fifth weekday the month lacks lands in a neighbouring month and gives nothing.
  if (static_cast<int>(ymd.year()) != year || static_cast<unsigned>(ymd.month()) != month)
    return std::nullopt;
  return ymd;
}

// A negative day counts from the end of the month: -1 in February 2024 is one day before 1 March,
// the 29th.
std::optional<std::chrono::year_month_day> month_day(std::int32_t year, std::uint32_t month,
                                                     std::int64_t day) {
  if (month < 1 || month > 12) return std::nullopt;
  if (day > 0) {
    if (day > 31) return std::nullopt;
    auto d = day_number(year, month, day);
    if (!d) return std::nullopt;
    return ymd_of(*d);
  }
  if (day < -31) return std::nullopt;
  auto first = day_number(year, month, 1);
  if (!first) return std::nullopt;
  auto next = month == 12 ? day_number(static_cast<std::int64_t>(year) + 1, 1, 1)
                          : day_number(year, month + 1, 1);
  std::int64_t next_first = next ? *next : *first + 31;
  std::int64_t result = next_first + day;
  // Day 0 lands on the first of the next month and is refused here, as is -31 in a month of 30
  // days, which falls before the 1st.
  if (result < *first || result >= next_first) return std::nullopt;
  return ymd_of(result);
}

}  // namespace orlix_mail::calendar
