// OAuth 2.0 sign-in for Google and Microsoft accounts: the providers, the browser sign-in
// (authorization code with PKCE S256 and a loopback redirect) and token refresh. Nothing is kept
// here: the mail service stores the refresh token and caches the access token.
//
// Thread-safety: every function may be called from any thread; sign_in and refresh block it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/oauth_values.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_signin/listener.hpp"

namespace orlix_mail::oauth {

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
// The result always carries a refresh token. Setting `stop` (from any thread) ends the wait
// with "The sign-in was cancelled."; the browser's later return gets the "stopped" page.
Result<Tokens> sign_in(const Provider& provider, const std::string& login_hint,
                       const Opener& opener, const Timing& timing = {},
                       std::shared_ptr<const std::atomic<bool>> stop = {});

// A new access token; keeps the given refresh token when the provider does not send a new one.
// Past `give_up_at` the request ends unanswered ("Could not reach {provider} to sign in: …").
Result<Tokens> refresh(const Provider& provider, const std::string& refresh_token,
                       const Timing& timing = {}, GiveUpAt give_up_at = {});

}  // namespace orlix_mail::oauth
