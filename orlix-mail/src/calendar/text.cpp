// Content lines and the value forms the event reader needs. Lenient and byte-exact: nothing
// here fails, what cannot be read gives nothing.
#include <charconv>

#include "internal.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::calendar {

namespace utf8 = orlix_base::utf8;
namespace detail {

namespace {

// Takes a leading "+" or "-" off s; true when it was "-".
bool take_minus(std::string_view& s) {
  // False means either a plus or no sign at all. Only one sign is removed, so "+-5" leaves "-5",
  // which the digit check in read_i64 then refuses.
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const bool minus = s[0] == '-';
  s.remove_prefix(1);
  return minus;
}

}  // namespace

std::optional<std::int64_t> read_i64(std::string_view s) {
  const bool neg = take_minus(s);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate negatively so that the most negative value reads too.
  std::int64_t v = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v))
      return std::nullopt;
  }
  if (neg) return v;
  // Reached by 9223372036854775808 without a minus, which has no positive int64 form; negating v
  // here would overflow.
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

// A minus is not a digit and gives nothing. A value that is too large gives nothing as well,
// rather than being clamped: 4294967296 overflows when its last digit is added.
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> day_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  // These bounds must come before the casts below, which could otherwise narrow a huge number into
  // a plausible date.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month lacks, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  return day_of(ymd);
}

}  // namespace detail

using namespace detail;

// Gives nothing for a field out of range instead of carrying it over; second 60 is refused too.
std::optional<Wall> wall(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  auto d = day_number(year, month, day);
  if (!d || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  return make_wall(*d, hour * 3600 + minute * 60 + second);
}

std::vector<Line> lines(std::string_view text) {
  std::vector<Line> out;
  detail::for_each_line(text, [&](const Line& line) { out.push_back(line); });
  return out;
}

// Splits at the first colon outside double quotes, so ATTENDEE;CN="Doe: J":mailto:x has the value
// "mailto:x". An unclosed quote hides the colons after it, and the line may then give nothing.
std::optional<Line> split_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  bool quoted = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"')
      quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  // Starting with one empty piece means pieces[0] exists even when the line begins with its colon.
  std::vector<std::string> pieces(1);
  quoted = false;
  for (char c : head) {
    // The quotes themselves are not copied, so a quoted parameter value is stored bare;
    // param_value puts them back where needed.
    if (c == '"')
      quoted = !quoted;
    else if (c == ';' && !quoted)
      pieces.emplace_back();
    else
      pieces.back().push_back(c);
  }
  Line out;
  out.name = upper(pieces[0]);
  out.value = std::string(line.substr(colon + 1));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    std::size_t eq = pieces[i].find('=');
    // A parameter without "=" is dropped. Only the first "=" divides, so "A=b=c" gives A the value
    // "b=c".
    if (eq == std::string::npos) continue;
    out.params.emplace_back(upper(std::string_view(pieces[i]).substr(0, eq)),
                            pieces[i].substr(eq + 1));
  }
  return out;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A lone backslash at the end has nothing to escape and is dropped.
    if (i + 1 == value.size()) break;
    // Moving past the escaped character keeps it from being read again: two backslashes and an "n"
    // give one backslash and an "n", not a line feed.
    char n = value[++i];
    out.push_back(n == 'n' || n == 'N' ? '\n' : n);
  }
  return out;
}

namespace {

// Has no overflow check, so it is meant for short slices; the callers pass two or four characters.
// An empty slice would read as 0.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The caller must pass exactly eight characters, as substr throws when it starts past the end.
std::optional<std::int64_t> read_date(std::string_view s) {
  auto y = digits(s.substr(0, 4)), m = digits(s.substr(4, 2)), d = digits(s.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  return day_number(*y, *m, *d);
}

}  // namespace

std::optional<Naive> naive(std::string_view value) {
  std::string_view s = trim_white_space(value);
  // Eight characters are a date alone: it becomes midnight of that day, with the last flag set to
  // tell it from a real midnight.
  if (s.size() == 8) {
    auto d = read_date(s);
    if (!d) return std::nullopt;
    return Naive{make_wall(*d, 0), false, true};
  }
  bool utc = !s.empty() && s.back() == 'Z';
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  // The length is taken after the "Z" is off, so "19970714T133000Z" passes with 15 characters,
  // while "19970714Z" is left with eight and gives nothing.
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  auto d = read_date(s.substr(0, 8));
  auto h = digits(s.substr(9, 2)), mi = digits(s.substr(11, 2)), se = digits(s.substr(13, 2));
  if (!d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  return Naive{make_wall(*d, *h * 3600 + *mi * 60 + *se), utc, false};
}

// Seconds east of UTC: "-0530" gives -(5 * 3600 + 30 * 60) = -19800. The seconds are read only
// when two more digits follow the minutes.
std::optional<std::int32_t> offset(std::string_view value) {
  std::string_view s = trim_white_space(value);
  if (s.empty()) return std::nullopt;
  const std::int32_t sign = take_minus(s) ? -1 : 1;
  if (s.size() < 4) return std::nullopt;
  auto field = [](std::string_view f) -> std::optional<std::int32_t> {
    auto v = read_i64(f);
    if (!v) return std::nullopt;
    return static_cast<std::int32_t>(*v);
  };
  auto h = field(s.substr(0, 2)), m = field(s.substr(2, 2));
  std::optional<std::int32_t> sec = 0;
  if (s.size() >= 6) sec = field(s.substr(4, 2));
  if (!h || !m || !sec) return std::nullopt;
  return sign * (*h * 3600 + *m * 60 + *sec);
}

// The last two characters name the day and what precedes them is the ordinal: "-1SU" gives -1 and
// Sunday. A plain "MO" gives ordinal 0, meaning none. The codes match in upper case only.
std::optional<ByDay> by_day(std::string_view item) {
  std::string_view s = trim_white_space(item);
  if (s.size() < 2) return std::nullopt;
  static constexpr std::string_view codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::string_view code = s.substr(s.size() - 2);
  int index = -1;
  for (int i = 0; i < 7; ++i)
    if (code == codes[i]) index = i;
  if (index < 0) return std::nullopt;
  std::string_view ord = s.substr(0, s.size() - 2);
  std::int64_t n = 0;
  if (!ord.empty()) {
    auto v = read_i64(ord);
    if (!v) return std::nullopt;
    n = *v;
  }
  // chrono takes 1 as Monday, and 7 as well as 0 as Sunday, hence the shift by one.
  return ByDay{n, std::chrono::weekday{static_cast<unsigned>(index + 1)}};
}

// The scheme is matched in either case, and a value without it comes back trimmed but otherwise
// whole.
std::string mailto(std::string_view value) {
  std::string_view s = trim_white_space(value);
  if (s.size() >= 7 && iequals(s.substr(0, 7), "mailto:")) s = trim_white_space(s.substr(7));
  return std::string(s);
}

std::string param_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  bool special = false;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // A double quote inside the value would end the quoted form early, so it is left out along
    // with the control characters.
    if (c == '"' || (u < 0x20 && c != '\t') || u == 0x7F) continue;
    if (c == ',' || c == ':' || c == ';') special = true;
    clean.push_back(c);
  }
  // Quotes are added only around a comma, colon or semicolon, which would otherwise divide the
  // line: Doe, J becomes "Doe, J".
  if (!special) return clean;
  return "\"" + clean + "\"";
}

// Sums the parts in seconds and applies sign and scale at the end: "-PT1H30M" is 3600 + 1800 =
// 5400, times -1000, so -5400000.
std::optional<std::int64_t> duration_ms(std::string_view value) {
  std::string_view s = trim_white_space(value);
  if (s.empty()) return std::nullopt;
  const std::int64_t factor = take_minus(s) ? -1000 : 1000;
  if (s.empty() || s[0] != 'P') return std::nullopt;
  s.remove_prefix(1);
  std::int64_t total = 0;
  std::string number;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      number.push_back(c);
      continue;
    }
    if (c == 'T') continue;
    std::int64_t unit = 0;
    switch (c) {
      case 'W':
        unit = 604800;
        break;
      case 'D':
        unit = 86400;
        break;
      case 'H':
        unit = 3600;
        break;
      // "M" is minutes on either side of the "T"; there is no unit for months.
      case 'M':
        unit = 60;
        break;
      case 'S':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    auto n = read_i64(number);
    std::int64_t part = 0;
    // The digits may be many, so the reading, the product and the sum are each checked, and an
    // overflow gives nothing.
    if (!n || __builtin_mul_overflow(*n, unit, &part) ||
        __builtin_add_overflow(total, part, &total))
      return std::nullopt;
    number.clear();
  }
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(total, factor, &ms)) return std::nullopt;
  return ms;
}

}  // namespace orlix_mail::calendar
