// Outgoing mail: MIME writing and SMTP (records shared with the mail service; the client follows).
#pragma once

#include <string>

namespace orlix_mail::smtp {

// One attachment to send.
struct Part {
  std::string file_name;
  std::string content_type;
  std::string bytes;
  bool operator==(const Part&) const = default;
};

}  // namespace orlix_mail::smtp
