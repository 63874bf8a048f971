// The real neighbours of the mail service: IMAP through `remote::Remote`, OAuth through
// `oauth`, SMTP through `smtp`. The bridge comes with the Thunderbird add-on; until then a
// Thunderbird account answers that Thunderbird is not reachable.
#pragma once

#include <string>

#include "orlix_mail/oauth.hpp"
#include "orlix_mail/service/backends.hpp"

namespace orlix_mail::service {

struct RealOptions {
  std::string extra_ca_file;  // tests only: a CA trusted beside the system store
};

// `oauth`: the browser wait and the token requests of a sign-in.
Backends real_backends(const RealOptions& options = {}, const oauth::Timing& oauth = {});

}  // namespace orlix_mail::service
