// Outgoing mail: the SMTP client, over the messages orlix_mail/smtp_write.hpp writes.
#pragma once

#include <memory>
#include <string>

#include "orlix_mail/login.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/smtp_write.hpp"

namespace orlix_mail::net {
class TlsContexts;  // orlix_mail/net.hpp, which only the SMTP client itself needs
}

namespace orlix_mail::smtp {

// Where TLS trust comes from: the system store, plus a CA file that tests give; the settings
// shared by the owner's connections, when it keeps them.
struct Trust {
  std::string extra_ca_file;
  std::shared_ptr<net::TlsContexts> contexts = {};
};

// Delivers the message over one new SMTP connection (blocking, 60 s per network step).
// Sentences: "{host} refused the user name or password for sending. {why}" for 535,
// "{host} would not send it: {why}" for other 5xx, "Could not send through {host}: {why}".
Status send(const AccountConfig& account, const Login& login, const Built& message,
            const Trust& trust = {});

// Connects, signs in and asks NOOP as a send would; nothing is sent.
Status check(const AccountConfig& account, const Login& login, const Trust& trust = {});

}  // namespace orlix_mail::smtp
