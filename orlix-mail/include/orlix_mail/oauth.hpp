// OAuth 2.0 sign-in for Google and Microsoft accounts: the providers, the browser sign-in
// (authorization code with PKCE S256 and a loopback redirect) and token refresh. Nothing is kept
// here: the mail service stores the refresh token and caches the access token.
//
// Thread-safety: every function may be called from any thread; sign_in and refresh block it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_signin/listener.hpp"

namespace orlix_mail::oauth {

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

// Consumer mail domains. Addresses at Microsoft's first three, or at any domain that begins with
// their first label and a dot (hotmail.co.uk), belong to Microsoft too.
inline constexpr std::array<std::string_view, 2> kGoogleConsumerDomains = {"gmail.com",
                                                                           "googlemail.com"};
inline constexpr std::array<std::string_view, 5> kMicrosoftConsumerDomains = {
    "outlook.com", "hotmail.com", "live.com", "msn.com", "windowslive.com"};

// Opens the provider's page in the browser: nothing, or a sentence.
using Opener = std::function<Status(const std::string& address)>;

struct Timing {
  orlix_signin::WaitTiming wait;              // for the browser to come back
  std::chrono::milliseconds request{30'000};  // one token request, in all
  // The clock a token's expiry is counted from, in milliseconds since the Unix epoch; the
  // system clock when empty.
  std::function<std::int64_t()> wall_ms = {};
};

// "google", "microsoft" or "test". Fails with "OrlixMail cannot sign in to {} yet.", "There is
// no test sign-in server." or the sentence for a provider whose client id is not set.
Result<Provider> provider(std::string_view name);

// "google" or "microsoft" when the address's domain is one of their consumer domains.
std::optional<std::string> provider_for_email(std::string_view address);

// The browser sign-in: blocks until the browser comes back, the wait ends or a step fails.
// The result always carries a refresh token.
Result<Tokens> sign_in(const Provider& provider, const std::string& login_hint,
                       const Opener& opener, const Timing& timing = {});

// A new access token; keeps the given refresh token when the provider does not send a new one.
Result<Tokens> refresh(const Provider& provider, const std::string& refresh_token,
                       const Timing& timing = {});

}  // namespace orlix_mail::oauth
