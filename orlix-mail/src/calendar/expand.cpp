// Recurrence expansion. Each period's dates are built from small sets made once per call,
// so a rule with a huge BY-list costs no more per period than one with a short list. The walk
// is bounded by a period cap and a candidate cap; a series without COUNT starts near the
// window instead of at DTSTART.
#include <algorithm>
#include <array>
#include <bit>

#include "internal.hpp"

namespace orlix_mail::calendar {

using namespace detail;

namespace {

constexpr std::int64_t kMaxPeriods = 5000;
constexpr std::int64_t kMaxCandidates = 100000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The BY-lists of a rule as bit sets.
struct Sets {
  bool by_day = false;
  std::uint8_t any_weekday = 0;            // every BYDAY weekday, ordinals ignored (DAILY, WEEKLY)
  std::uint8_t weekday = 0;                // BYDAY entries without an ordinal
  std::array<std::uint64_t, 7> nth_pos{};  // bit n: the n-th such weekday (1..53)
  std::array<std::uint64_t, 7> nth_neg{};  // bit n: the n-th from the end
  bool by_month = false;
  std::uint16_t months = 0;  // bit m for month m
  bool by_month_day = false;
  std::uint64_t day_pos = 0;  // bit d: day d of the month
  std::uint64_t day_neg = 0;  // bit d: day d counted back from the end
  std::vector<std::int64_t> set_pos;
};

Sets compile(const Rule& r) {
  Sets s;
  s.by_day = !r.by_day.empty();
  for (const ByDay& d : r.by_day) {
    unsigned wd = monday_index(d.weekday);
    s.any_weekday |= static_cast<std::uint8_t>(1u << wd);
    if (d.ordinal == 0)
      s.weekday |= static_cast<std::uint8_t>(1u << wd);
    else if (d.ordinal > 0 && d.ordinal <= 53)
      s.nth_pos[wd] |= std::uint64_t{1} << d.ordinal;
    else if (d.ordinal < 0 && d.ordinal >= -53)
      s.nth_neg[wd] |= std::uint64_t{1} << -d.ordinal;
  }
  s.by_month = !r.by_month.empty();
  for (std::uint32_t m : r.by_month)
    if (m >= 1 && m <= 12) s.months |= static_cast<std::uint16_t>(1u << m);
  s.by_month_day = !r.by_month_day.empty();
  for (std::int64_t d : r.by_month_day) {
    if (d >= 1 && d <= 31)
      s.day_pos |= std::uint64_t{1} << d;
    else if (d <= -1 && d >= -31)
      s.day_neg |= std::uint64_t{1} << -d;
  }
  s.set_pos = r.by_set_pos;
  std::sort(s.set_pos.begin(), s.set_pos.end());
  s.set_pos.erase(std::unique(s.set_pos.begin(), s.set_pos.end()), s.set_pos.end());
  return s;
}

std::int64_t last_of_month(std::int64_t first) {
  auto ymd = ymd_of(first);
  auto last =
      std::chrono::year_month_day_last{ymd.year(), std::chrono::month_day_last{ymd.month()}};
  return day_of(std::chrono::year_month_day{last});
}

bool month_day_matches(const Sets& s, std::int64_t day, std::int64_t first, std::int64_t last) {
  std::int64_t pos = day - first + 1, neg = last - day + 1;
  return ((s.day_pos >> pos) & 1) || ((s.day_neg >> neg) & 1);
}

// BYDAY as a limit within [first, last] (a month or a year).
bool by_day_matches(const Sets& s, std::int64_t day, std::int64_t first, std::int64_t last) {
  unsigned wd = weekday_of_day(day);
  if ((s.weekday >> wd) & 1) return true;
  std::int64_t pos = (day - first) / 7 + 1, neg = (last - day) / 7 + 1;
  return (pos <= 53 && ((s.nth_pos[wd] >> pos) & 1)) || (neg <= 53 && ((s.nth_neg[wd] >> neg) & 1));
}

// BYDAY expanded within [first, last].
void expand_by_day(const Sets& s, std::int64_t first, std::int64_t last,
                   std::vector<std::int64_t>& out) {
  const unsigned wd_first = weekday_of_day(first), wd_last = weekday_of_day(last);
  for (unsigned wd = 0; wd < 7; ++wd) {
    std::int64_t head = first + (wd + 7 - wd_first) % 7;
    std::int64_t tail = last - (wd_last + 7 - wd) % 7;
    if ((s.weekday >> wd) & 1) {
      for (std::int64_t d = head; d <= last; d += 7) out.push_back(d);
      continue;
    }
    for (std::uint64_t bits = s.nth_pos[wd]; bits != 0; bits &= bits - 1) {
      std::int64_t d = head + (std::countr_zero(bits) - 1) * 7;
      if (d <= last) out.push_back(d);
    }
    for (std::uint64_t bits = s.nth_neg[wd]; bits != 0; bits &= bits - 1) {
      std::int64_t d = tail - (std::countr_zero(bits) - 1) * 7;
      if (d >= first) out.push_back(d);
    }
  }
}

// The dates of one month of a MONTHLY or YEARLY rule. BYDAY ordinals, as a limit beside
// BYMONTHDAY, count within [scope_first, scope_last]: the month, or the year when a YEARLY
// rule names no month.
void month_dates(const Sets& s, std::int64_t first, std::int64_t scope_first,
                 std::int64_t scope_last, unsigned default_day, std::vector<std::int64_t>& out) {
  const std::int64_t last = last_of_month(first);
  const std::int64_t len = last - first + 1;
  if (s.by_month_day) {
    auto keep = [&](std::int64_t d) {
      if (!s.by_day || by_day_matches(s, d, scope_first, scope_last)) out.push_back(d);
    };
    for (std::uint64_t bits = s.day_pos; bits != 0; bits &= bits - 1)
      if (std::int64_t n = std::countr_zero(bits); n <= len) keep(first + n - 1);
    for (std::uint64_t bits = s.day_neg; bits != 0; bits &= bits - 1)
      if (std::int64_t n = std::countr_zero(bits); n <= len) keep(last - n + 1);
  } else if (s.by_day) {
    expand_by_day(s, first, last, out);
  } else if (default_day <= len) {
    out.push_back(first + default_day - 1);
  }
}

// The fields of DTSTART that the periods are counted from.
struct Origin {
  std::int64_t day = 0;     // d0
  std::int64_t second = 0;  // time of day
  std::int64_t year = 0;
  unsigned month = 1;
  unsigned month_day = 1;
  std::int64_t week = 0;         // first day of DTSTART's week, as WKST counts weeks
  std::int64_t month_index = 0;  // year * 12 + month - 1
};

Origin origin_of(Wall start, std::chrono::weekday week_start) {
  Origin o;
  o.day = wall_day(start);
  o.second = wall_second_of_day(start);
  const auto ymd = ymd_of(o.day);
  o.year = static_cast<int>(ymd.year());
  o.month = static_cast<unsigned>(ymd.month());
  o.month_day = static_cast<unsigned>(ymd.day());
  const unsigned wd = weekday_of_day(o.day);
  o.week = o.day - static_cast<std::int64_t>((wd + 7 - monday_index(week_start)) % 7);
  o.month_index = o.year * 12 + (o.month - 1);
  return o;
}

// Defaults taken from DTSTART when the rule names no day.
void add_start_defaults(Sets& s, const Rule& r, const Origin& o) {
  if (s.by_day || s.by_month_day) return;
  if (r.freq == "WEEKLY") {
    s.by_day = true;
    s.any_weekday = static_cast<std::uint8_t>(1u << weekday_of_day(o.day));
  } else if (r.freq == "YEARLY" && !s.by_month) {
    s.by_month = true;
    s.months = static_cast<std::uint16_t>(1u << o.month);
  }
}

// Without COUNT nothing before the window matters: the last period that begins on or before
// the window start less the event's length and the zone's reach.
std::int64_t first_period(const Rule& r, const Origin& o, std::int64_t from, std::int64_t length,
                          std::int64_t reach_ms) {
  if (r.count) return 0;
  std::int64_t target_ms = saturating_add(saturating_add(from, -length), -reach_ms);
  std::int64_t target_day = floor_div(target_ms, 86400000);
  if (target_day <= o.day || target_day > kMaxDay) return 0;
  std::int64_t k = 0;
  if (r.freq == "DAILY") {
    k = (target_day - o.day) / r.interval;
  } else if (r.freq == "WEEKLY") {
    k = (target_day - o.week) / 7 / r.interval;
  } else {
    auto t = ymd_of(target_day);
    std::int64_t ty = static_cast<int>(t.year());
    if (r.freq == "MONTHLY")
      k = (ty * 12 + (static_cast<unsigned>(t.month()) - 1) - o.month_index) / r.interval;
    else
      k = (ty - o.year) / r.interval;
  }
  return std::max<std::int64_t>(0, k);
}

bool in_months(const Sets& s, unsigned month) {
  return !s.by_month || ((s.months >> month) & 1);
}

// The day of a DAILY period when the BY-lists keep it; false past the range of dates.
bool daily_days(const Sets& s, const Origin& o, std::int64_t step,
                std::vector<std::int64_t>& days) {
  std::int64_t d;
  if (__builtin_add_overflow(o.day, step, &d) || !day_in_range(d)) return false;
  auto ymd = ymd_of(d);
  std::int64_t first = d - (static_cast<unsigned>(ymd.day()) - 1);
  if (in_months(s, static_cast<unsigned>(ymd.month())) &&
      (!s.by_month_day || month_day_matches(s, d, first, last_of_month(first))) &&
      (!s.by_day || ((s.any_weekday >> weekday_of_day(d)) & 1)))
    days.push_back(d);
  return true;
}

bool weekly_days(const Sets& s, const Origin& o, std::int64_t step,
                 std::vector<std::int64_t>& days) {
  std::int64_t w, wk;
  if (__builtin_mul_overflow(step, 7, &w) || __builtin_add_overflow(o.week, w, &wk) ||
      !day_in_range(wk) || !day_in_range(wk + 6))
    return false;
  for (std::int64_t d = wk; d < wk + 7; ++d) {
    if (s.by_day && !((s.any_weekday >> weekday_of_day(d)) & 1)) continue;
    auto ymd = ymd_of(d);
    std::int64_t first = d - (static_cast<unsigned>(ymd.day()) - 1);
    if (!in_months(s, static_cast<unsigned>(ymd.month()))) continue;
    if (s.by_month_day && !month_day_matches(s, d, first, last_of_month(first))) continue;
    days.push_back(d);
  }
  return true;
}

bool monthly_days(const Sets& s, const Origin& o, std::int64_t step,
                  std::vector<std::int64_t>& days) {
  std::int64_t idx;
  if (__builtin_add_overflow(o.month_index, step, &idx)) return false;
  std::int64_t year = floor_div(idx, 12);
  unsigned month = static_cast<unsigned>(idx - year * 12) + 1;
  if (year > kMaxYear) return false;
  if (in_months(s, month)) {
    std::int64_t first = *day_number(year, month, 1);
    month_dates(s, first, first, last_of_month(first), o.month_day, days);
  }
  return true;
}

bool yearly_days(const Sets& s, const Origin& o, std::int64_t step,
                 std::vector<std::int64_t>& days) {
  std::int64_t year;
  if (__builtin_add_overflow(o.year, step, &year) || year > kMaxYear) return false;
  std::int64_t jan1 = *day_number(year, 1, 1), dec31 = *day_number(year, 12, 31);
  if (s.by_day && !s.by_month_day && !s.by_month) {
    expand_by_day(s, jan1, dec31, days);
    return true;
  }
  for (unsigned month = 1; month <= 12; ++month) {
    if (!in_months(s, month)) continue;
    std::int64_t first = *day_number(year, month, 1);
    // Ordinals count within the month when BYMONTH names it, else within the year.
    bool in_month = s.by_month;
    month_dates(s, first, in_month ? first : jan1, in_month ? last_of_month(first) : dec31,
                o.month_day, days);
  }
  return true;
}

// BYSETPOS picks from the period's sorted days.
void pick_set_positions(const std::vector<std::int64_t>& set_pos, std::vector<std::int64_t>& days) {
  if (set_pos.empty()) return;
  std::vector<std::int64_t> picked;
  const auto n = static_cast<std::int64_t>(days.size());
  for (std::int64_t p : set_pos) {
    std::int64_t i = p > 0 ? p - 1 : n + p;
    if (i >= 0 && i < n) picked.push_back(days[static_cast<std::size_t>(i)]);
  }
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  days.swap(picked);
}

// The sorted candidate days of period k; false when the period lies past the range of dates.
bool period_days(const Sets& s, const Rule& r, const Origin& o, std::int64_t k,
                 std::vector<std::int64_t>& days) {
  std::int64_t step;
  if (__builtin_mul_overflow(r.interval, k, &step)) return false;
  days.clear();
  bool ok;
  if (r.freq == "DAILY")
    ok = daily_days(s, o, step, days);
  else if (r.freq == "WEEKLY")
    ok = weekly_days(s, o, step, days);
  else if (r.freq == "MONTHLY")
    ok = monthly_days(s, o, step, days);
  else
    ok = yearly_days(s, o, step, days);
  if (!ok) return false;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  pick_set_positions(s.set_pos, days);
  return true;
}

std::vector<std::int64_t> sorted(std::span<const std::int64_t> values) {
  std::vector<std::int64_t> out(values.begin(), values.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool holds(const std::vector<std::int64_t>& sorted_values, std::int64_t v) {
  return std::binary_search(sorted_values.begin(), sorted_values.end(), v);
}

// Whether the rule set, walked from DTSTART and bounded by COUNT, UNTIL and the period cap,
// gives any instance that its EXDATEs leave. Undecided (the candidate cap) counts as yes.
bool rule_gives_instance(const Sets& s, const Rule& r, const Origin& o, const Zone* z, bool all_day,
                         const std::vector<std::int64_t>& ex,
                         const std::vector<std::int64_t>& ex_days) {
  std::int64_t counted = 0, examined = 0;
  std::vector<std::int64_t> days;
  for (std::int64_t k = 0; k < kMaxPeriods; ++k) {
    if (!period_days(s, r, o, k, days)) return false;
    for (std::int64_t d : days) {
      if (d < o.day) continue;
      if (++examined > kMaxCandidates) return true;
      if (r.count && counted >= *r.count) return false;
      ++counted;
      if (holds(ex_days, d)) continue;
      // The instant is needed only against UNTIL and the exceptions; most series have neither.
      if (!r.until && ex.empty()) return true;
      const Wall w = make_wall(d, o.second);
      const std::int64_t y = all_day ? local_ms(w) : to_ms(w, false, z);
      if (r.until && y > *r.until) return false;
      if (!holds(ex, y)) return true;
    }
  }
  return false;
}

}  // namespace

Occurrence Event::occurrence(std::int64_t start) const {
  std::int64_t length = end_ms - start_ms;
  if (length < 0) length = 0;
  return Occurrence{uid,    summary, location, organizer_name, start, saturating_add(start, length),
                    all_day};
}

std::vector<Occurrence> Event::between(std::int64_t from, std::int64_t to,
                                       std::span<const std::int64_t> leave_out) const {
  std::vector<Occurrence> out;
  std::int64_t length = end_ms > start_ms ? end_ms - start_ms : 0;
  if (end_ms > start_ms && __builtin_sub_overflow(end_ms, start_ms, &length)) length = INT64_MAX;
  const std::int64_t overlap = length >= 2 ? length : 1;

  if (!rule || rule->unsupported) {
    if (start_ms < to && saturating_add(start_ms, overlap) > from)
      out.push_back(occurrence(start_ms));
    return out;
  }
  if (!start) return out;
  const Rule& r = *rule;
  if (r.count && *r.count <= 0) return out;

  const Origin o = origin_of(*start, r.week_start);
  Sets s = compile(r);
  add_start_defaults(s, r, o);
  const std::vector<std::int64_t> sorted_ex = sorted(exdates);
  std::vector<std::int64_t> ex_days;
  for (const Wall d : exdate_days) ex_days.push_back(wall_day(d));
  std::sort(ex_days.begin(), ex_days.end());
  const std::vector<std::int64_t> sorted_out = sorted(leave_out);

  const Zone* z = all_day ? nullptr : zone.get();
  // Bound on how far an instant can lie from its wall time read as UTC.
  const std::int64_t reach_ms = (2 * 86400 + (z ? z->reach() : 0)) * 1000;
  // A series that would have no instance at all is its DTSTART alone, as other calendars show
  // it; decided over the whole series, so the window never changes the answer.
  if (!rule_gives_instance(s, r, o, z, all_day, sorted_ex, ex_days)) {
    if (holds(sorted_ex, start_ms) || holds(ex_days, o.day) || holds(sorted_out, start_ms))
      return out;
    if (start_ms < to && saturating_add(start_ms, overlap) > from)
      out.push_back(occurrence(start_ms));
    return out;
  }
  const std::int64_t k_begin = first_period(r, o, from, length, reach_ms);

  std::int64_t counted = 0, examined = 0;
  std::vector<std::int64_t> days;
  for (std::int64_t k = k_begin; k < k_begin + kMaxPeriods; ++k) {
    if (!period_days(s, r, o, k, days)) break;
    for (std::int64_t d : days) {
      if (d < o.day) continue;
      if (++examined > kMaxCandidates) return out;
      if (r.count && counted >= *r.count) return out;
      const Wall w = make_wall(d, o.second);
      const std::int64_t rough = utc_ms(w);
      // Far before the window (and before UNTIL): count it without converting.
      if (rough + reach_ms < saturating_add(from, -overlap) &&
          (!r.until || rough + reach_ms < *r.until)) {
        ++counted;
        continue;
      }
      const std::int64_t y = all_day ? local_ms(w) : to_ms(w, false, z);
      if (r.until && y > *r.until) return out;
      if (y >= to) return out;
      ++counted;
      if (saturating_add(y, overlap) <= from) continue;
      // A candidate's date is its day in the series' zone.
      if (holds(sorted_ex, y) || holds(ex_days, d) || holds(sorted_out, y)) continue;
      out.push_back(occurrence(y));
    }
  }
  return out;
}

}  // namespace orlix_mail::calendar
