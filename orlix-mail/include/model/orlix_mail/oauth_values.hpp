// The OAuth 2.0 values the mail service and the OAuth client share: a provider, the tokens it
// gives and the consumer mail domains of the two big providers. Plain values of the model
// library, so the service names them without the OAuth client or the sign-in listener.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"

namespace orlix_mail::oauth {

// When a token request stops waiting for its answer, as steady-clock ticks; 0 for no such
// moment. Read while the request runs, so the program's ending can set it late.
using GiveUpAt = std::shared_ptr<const std::atomic<std::chrono::steady_clock::rep>>;

struct Provider {
  std::string name;   // "google", "microsoft" or "test"
  std::string label;  // "Google", "Microsoft", "Test"
  std::string authorize;
  std::string token;
  std::vector<std::string> scopes;
  std::string client_id;
  std::vector<std::pair<std::string, std::string>> extra;
  Server imap;
  Server smtp;
  std::optional<std::string> client_secret;
};

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // ms since the epoch, already 60 s early
  bool operator==(const Tokens&) const = default;
};

// The words of the sentence a refused renewal gives, after the provider's label: the grant is
// gone, and only a new browser sign-in brings the account back.
inline constexpr std::string_view kSignedOut =
    " has signed OrlixMail out of this account. Sign in again from the account's menu.";

// The sentence of a refused renewal whose earlier request got no answer that was handled (the
// program ended while it was on its way): the provider may have rotated the token, and the new
// one never reached the store. Only a new browser sign-in brings the account back.
inline std::string renewal_lost_sentence(std::string_view account) {
  return "OrlixMail could not renew its sign-in to " + std::string(account) +
         ". Sign in again from the account's menu.";
}
inline constexpr std::string_view kRenewalLostStart = "OrlixMail could not renew its sign-in to ";

// Consumer mail domains. Addresses at Microsoft's first three, or at any domain that begins with
// their first label and a dot (hotmail.co.uk), belong to Microsoft too.
inline constexpr std::array<std::string_view, 2> kGoogleConsumerDomains = {"gmail.com",
                                                                           "googlemail.com"};
inline constexpr std::array<std::string_view, 5> kMicrosoftConsumerDomains = {
    "outlook.com", "hotmail.com", "live.com", "msn.com", "windowslive.com"};

}  // namespace orlix_mail::oauth
