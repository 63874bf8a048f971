// Outgoing mail: MIME writing and SMTP (records shared with the mail service; the client follows).
#pragma once

#include <string>

namespace orlix_mail::smtp {

// One attachment to send.
struct Part {
  std::string name;   // file name written into the disposition
  std::string type;   // MIME type as the draft gave it (may be empty or malformed)
  std::string bytes;
  bool operator==(const Part&) const = default;
};

}  // namespace orlix_mail::smtp
