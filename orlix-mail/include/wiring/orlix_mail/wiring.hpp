// The real neighbours of the mail service: IMAP through `remote::Remote`, OAuth through
// `oauth`, SMTP through `smtp`, Thunderbird accounts through `bridge`.
#pragma once

#include <string>

#include "orlix_mail/bridge_socket.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_mail/service/backends.hpp"

namespace orlix_mail::service {

struct RealOptions {
  std::string extra_ca_file;  // tests only: a CA trusted beside the system store
};

// `oauth`: the browser wait and the token requests of a sign-in; `bridge`: the waits of the
// Thunderbird connections.
Backends real_backends(const RealOptions& options = {}, const oauth::Timing& oauth = {},
                       const bridge::Timing& bridge = {});

}  // namespace orlix_mail::service
