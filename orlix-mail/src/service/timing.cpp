/*
 * Fills a Timing with the real clocks and a real thread sleep, the members through which code
 * handed a Timing reads the time and waits.
 */
#include <thread>

#include "orlix_mail/service/timing.hpp"

namespace orlix_mail::service {

Timing Timing::standard() {
  Timing t;
  t.wall_ms = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A system clock set before 1970 answers 0.
    return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
  };
  t.write_clock = [] { return std::chrono::system_clock::now(); };
  t.monotonic = [] { return std::chrono::steady_clock::now(); };
  t.sleep = [](ms d) { std::this_thread::sleep_for(d); };
  return t;
}

}  // namespace orlix_mail::service
