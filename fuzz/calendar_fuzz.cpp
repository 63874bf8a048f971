// Fuzzes the iCalendar reader and everything built on it: events, invitation records, the
// agenda over a window, the reply writer and folding. None may crash or run without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orlix_mail/calendar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlix_mail::calendar;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Calendar cal = events(text);
  (void)invitations(cal);
  // A window of fifteen days now, and one reaching over every instant.
  const Invite invite{"a", "a:1:1", text, 0};
  for (const auto& e : agenda({&invite, 1}, 1767225600000, 1767225600000 + 1296000000))
    (void)entry_json(e, {});
  std::size_t walked = 0;
  for (const Event& e : cal.events) {
    if (walked++ < 8) (void)e.between(INT64_MIN, INT64_MAX, e.exdates);
    if (e.rule) (void)repeats(*e.rule);
  }
  auto r = reply(text, orlix_mail::Person{"Me, \"Myself\"", "me@example.org"}, "ACCEPTED",
                 1767225600000);
  if (r.has_value()) (void)lines(r->text);
  (void)fold(text.substr(0, 4096));
  return 0;
}
