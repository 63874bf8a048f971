// Shared by the calendar tests: a scoped TZ and short ways to write wall times and instants.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "orlix_mail/calendar.hpp"

namespace orlix_mail::calendar::test {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

inline Wall W(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return *wall(y, mo, d, h, mi, s);
}

// ms of a UTC date and time.
inline std::int64_t U(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return utc_ms(W(y, mo, d, h, mi, s));
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORLIX_TEST_DATA) + "/calendar/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Joins lines with CR LF, as senders write them.
inline std::string ics(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out += l;
    out += "\r\n";
  }
  return out;
}

}  // namespace orlix_mail::calendar::test
