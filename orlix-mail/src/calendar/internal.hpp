// Helpers shared by the calendar sources: trimming, ASCII case, strict integers, clamped sums
// and the range of dates the calendar works in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orlix_base/ascii.hpp"
#include "orlix_base/utf8.hpp"
#include "orlix_mail/calendar.hpp"

namespace orlix_mail::calendar::detail {

namespace ascii = orlix_base::ascii;

// White space as Unicode defines it, at both ends.
using ascii::iequals;
using ascii::lower;
using ascii::upper;
using orlix_base::utf8::trim_white_space;

// Calls f(const Line&) for each content line of `text`, unfolded one at a time (`lines` without
// keeping them all): a large text costs one line's memory, not two copies of itself.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::string current;
  bool have = false;
  const auto emit = [&] {
    if (!have) return;
    if (auto line = split_line(current)) f(static_cast<const Line&>(*line));
    have = false;
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view piece = text.substr(pos, end - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) {
      if ((piece[0] == ' ' || piece[0] == '\t') && have) {
        current.append(piece.substr(1));
      } else {
        emit();
        current.assign(piece);
        have = true;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  emit();
}

// Optional sign ("-" only when allowed) and one or more ASCII digits, nothing else.
std::optional<std::int64_t> read_i64(std::string_view s);
std::optional<std::uint32_t> read_u32(std::string_view s);

// a + b, held at the ends of the range instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Dates are kept within the years the chrono calendar types hold.
inline constexpr int kMinYear = -32767;
inline constexpr int kMaxYear = 32767;
inline constexpr std::int64_t kMinDay = -12687429;  // -32767-01-01, days since 1970-01-01
inline constexpr std::int64_t kMaxDay = 11248737;   // 32767-12-31

// The day count of a date, or nothing outside the range.
std::optional<std::int64_t> day_number(std::int64_t year, std::int64_t month, std::int64_t day);
inline bool day_in_range(std::int64_t d) {
  return d >= kMinDay && d <= kMaxDay;
}
inline std::chrono::year_month_day ymd_of(std::int64_t d) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{d}}};
}
inline std::int64_t day_of(const std::chrono::year_month_day& ymd) {
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}
// Monday 0 .. Sunday 6.
inline unsigned monday_index(std::chrono::weekday wd) {
  return wd.iso_encoding() - 1;
}
inline unsigned weekday_of_day(std::int64_t d) {
  // 1970-01-01 was a Thursday (3 counted from Monday).
  std::int64_t r = (d + 3) % 7;
  return static_cast<unsigned>(r < 0 ? r + 7 : r);
}

inline std::int64_t wall_seconds(Wall w) {
  return w.time_since_epoch().count();
}
inline std::int64_t wall_day(Wall w) {
  std::int64_t s = wall_seconds(w);
  return s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
}
inline std::int64_t wall_second_of_day(Wall w) {
  return wall_seconds(w) - wall_day(w) * 86400;
}
inline Wall make_wall(std::int64_t day, std::int64_t second_of_day) {
  return Wall{std::chrono::seconds{day * 86400 + second_of_day}};
}
inline Wall min_wall() {
  return make_wall(kMinDay, 0);
}

}  // namespace orlix_mail::calendar::detail
