// OAuth 2.0 sign-in for Google and Microsoft accounts (records shared with the mail service).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"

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
  std::int64_t expires_at = 0;  // ms since the epoch
  bool operator==(const Tokens&) const = default;
};

}  // namespace orlix_mail::oauth
