// The client of the suite account site: which address may be used, the four requests the site
// offers (token exchange, who-am-I, destinations, sign-out) and the stored bearer token. Every
// call reads the settings file anew and builds its own curl handle; nothing is kept in memory.
// The calls that make a request block; callers run them on the blocking pool.
//
// Thread-safety: every function may run on any thread, side by side with the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orlix_base/result.hpp"
#include "orlix_signin/settings.hpp"

namespace orlix_signin::account {

using orlix_base::Result;
using orlix_base::Status;
using Map = settings::Map;

inline constexpr std::string_view kDefaultSite = "https://account.orlixoffice.org";
inline constexpr std::string_view kHost = "account.orlixoffice.org";  // named in the two sentences
inline constexpr std::string_view kSiteRefused =
    "The account site is not a secure address, so nothing was sent.";
inline constexpr std::string_view kUserAgent = "OrlixOffice/0.1.0";

// The waits; tests shrink them.
struct Timing {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds sign_out{4'000};
  std::chrono::milliseconds sign_in{300'000};  // for the browser to come back
};

// Where the token is kept apart from the settings file (the desktop keyring in the program).
// A failing put sends the token to the settings file instead; a failing get or remove reads as
// "nothing there".
class Keeper {
 public:
  virtual ~Keeper() = default;
  virtual Result<std::optional<std::string>> get() = 0;
  virtual Status put(const std::string& token) = 0;
  virtual Status remove() = 0;
};

// Every change of the settings file goes through this (settings::set_at; tests pass one that
// fails).
using Write = Status (*)(const std::filesystem::path&, const std::string&, const Map&);

// What one call needs: the settings file, the keeper (none: the settings file alone) and the
// waits.
struct At {
  std::filesystem::path path;
  Keeper* keeper = nullptr;
  Timing timing{};
  Write write = &settings::set_at;
};

// The answer of a request made with the token; status 0: no token, nothing sent.
struct Reply {
  std::uint16_t status = 0;
  Map body;  // null when nothing was sent or the answer was not JSON
};

// {"status":…,"body":…} in that order.
std::string reply_json(const Reply& r);

// The site address from `accountSite` (cleaned at its end) or the default; kSiteRefused when
// site_is_allowed refuses it.
Result<std::string> site_at(const Map& settings);

// https with a host, or plain http to 127.0.0.1, localhost or [::1] with no user part. Checked
// both byte by byte and by curl's own URL parser, which decides where a request goes.
bool site_is_allowed(std::string_view address);

// Sets up curl's TLS for the process; later calls do nothing.
void install_tls_provider();

// One HTTP request with one fresh curl handle.
struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::optional<std::string> token;  // sent as "Authorization: Bearer {token}", unchanged
  std::optional<std::string> json;   // the body, sent as application/json
  std::string user_agent{kUserAgent};
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds timeout{30'000};
};

struct Answer {
  std::uint16_t status = 0;
  Map body;  // null when the body is not JSON or could not be read
};

// An answer whatever its status, or the offline sentence when none came; kSiteRefused when the
// address is refused, "Could not start a connection: {e}" when curl cannot be set up.
Result<Answer> send(const Request& request);

// "{host} took too long to answer." for curl's time-outs, else "Could not reach {host}.".
std::string offline(int curl_code);

// The stored token: the keeper's item, else `accountToken` of the map; never trimmed.
std::optional<std::string> stored_token(const At& at, const Map& settings);

Status exchange_at(const At& at, const std::string& code, const std::string& verifier);
Result<Reply> get_with_token(const At& at, std::string_view path, bool forget_on_401);
Result<Reply> whoami_at(const At& at);
Result<Reply> destinations_at(const At& at);
// Fails only when the settings file cannot be written.
Status sign_out_at(const At& at, std::chrono::milliseconds timeout);
// Removes the keeper's item (ignoring a failure), then the four keys, stopping at the first
// write that fails.
Status forget_at(const At& at);
bool signed_in_at(const At& at);
// signed_in_at of the settings file's place; false when it cannot be resolved.
bool signed_in(Keeper* keeper);

// The keys forget_at removes, in its order.
inline constexpr std::string_view kAccountKeys[] = {"accountToken", "accountState", "accountCache",
                                                    "accountName"};

}  // namespace orlix_signin::account
