// A Thunderbird account's send, on the caller's thread over a bridge connection of its own, so
// that the account's worker goes on with flag changes and moves while Thunderbird holds the
// send (behind a question of its own, say).
#pragma once

#include <string>
#include <vector>

#include "core.hpp"

namespace orlix_mail::service {

// Nothing, or the sentence for the composer. The one wait is the connection's own deadline for
// a send, which grows with the request.
Status thunderbird_send(Core& core, const std::string& id, const AccountConfig& account,
                        const std::vector<smtp::Part>& files, const Draft& draft);

}  // namespace orlix_mail::service
