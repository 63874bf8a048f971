// Every wait, back-off and slice of the mail service in one value, with the clocks and the
// sleeper it reads, so tests can shrink the waits and stand exactly on an expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace orlix_mail::service {

struct Timing {
  using ms = std::chrono::milliseconds;

  ms idle_imap{120'000};   // a worker's wait for a job before it syncs, IMAP account
  ms idle_bridge{30'000};  // the same for a Thunderbird account
  ms reply{90'000};        // a caller's wait for the worker's answer
  ms close_wait{10'000};   // how long the service's end waits for its threads to end
  // How long a kept Sent copy the server refused waits before it is tried again; the first
  // pass after a start tries it at once.
  ms sent_retry{3'600'000};
  // How long a kept Sent copy whose APPEND lost its answer waits, once Sent does not hold it,
  // before it is appended again: an APPEND whose connection went (a kill, a cut) may still
  // reach the server meanwhile.
  ms sent_settle{60'000};
  // A reply through Thunderbird finds its message again after a restart before the request
  // goes; a Thunderbird only just started may fail that listing or list nothing yet.
  ms rematch_step{1'000};
  ms rematch_span{30'000};

  // Watchers.
  ms reconnect_first{5'000};
  ms reconnect_max_imap{300'000};
  ms reconnect_max_bridge{60'000};
  ms slice{250};  // sleep slice of a reconnect wait; the stop flag is read between
  std::uint32_t idle_seconds = 300;  // one IDLE wait when nothing is pending
  std::uint32_t event_seconds = 5;   // one bridge event wait when nothing is pending
  std::uint32_t quiet_seconds = 1;   // quiet time that ends a pending change

  // Wall clock: milliseconds since the Unix epoch (0 for a clock before it).
  std::function<std::int64_t()> wall_ms;
  // The clock a written message's Date and Message-ID read, to the nanosecond; the system
  // clock when empty, so a Timing{} still writes today's date.
  std::function<std::chrono::system_clock::time_point()> write_clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<void(ms)> sleep;

  // The real clocks and sleeper with the waits above.
  static Timing standard();
};

}  // namespace orlix_mail::service
