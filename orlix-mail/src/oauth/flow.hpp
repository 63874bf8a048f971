// The steps of the sign-in, apart for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail/oauth.hpp"

namespace orlix_mail::oauth {

using Form = std::vector<std::pair<std::string, std::string>>;

// A setting from the environment: unset, not UTF-8 or only white space counts as unset. Not
// trimmed.
std::optional<std::string> env(const char* name);

// Percent-encoding: ALPHA, DIGIT and "-._~" stay, every other byte becomes %XX (upper case).
std::string encode(std::string_view text);

// `bytes` random bytes from the system's secure source, in base64url without padding.
Result<std::string> random(std::size_t bytes);

// The PKCE S256 challenge of a verifier.
std::string challenge(std::string_view verifier);

std::string authorize_url(const Provider& provider, std::string_view redirect,
                          std::string_view state, std::string_view verifier,
                          std::string_view login_hint);

// One form POST to the token endpoint (client fields added); the body read as JSON whatever
// the status. Past `give_up_at` (when set) the transfer ends unanswered.
Result<json::Value> post(const Provider& provider, Form form, std::chrono::milliseconds timeout,
                         const GiveUpAt& give_up_at = {});

// Reads a token answer; `earlier` is kept when the answer brings no refresh token.
Result<Tokens> tokens_from(const json::Value& answer, const std::optional<std::string>& earlier,
                           std::int64_t now_ms);
Result<Tokens> tokens_from(const json::Value& answer, const std::optional<std::string>& earlier);

}  // namespace orlix_mail::oauth
