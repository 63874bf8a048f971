/*
 * Carries out the account calls by turning stored settings and a token into single HTTP requests,
 * and their answers back into stored state. A call that talks to the site reads the settings once,
 * takes both token and site address from that copy, fills a Request and hands it to send, which
 * checks the address again before curl is set up. exchange_at brings a token in; forget_at takes
 * it out, reached from sign_out_at or from a 401 in get_with_token. The token may sit in the
 * keeper or in the settings file, and storing, looking up and removing all rely on the keeper
 * being asked first.
 */
#include "orlix_signin/account.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "orlix_base/bounded_body.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_signin::account {
namespace {

using orlix_base::fail;

constexpr std::size_t kMaxBody = 1 << 20;  // an account answer is a few hundred bytes

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool bytes_allowed(std::string_view a) {
  if (starts_with(a, "https://")) return a.size() > 8;
  for (std::string_view loop : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!starts_with(a, loop)) continue;
    // Must come before the next line, which would read past the end when the address stops at the
    // host.
    if (a.size() == loop.size()) return true;
    const char next = a[loop.size()];
    return next == '/' || next == ':';
  }
  return false;
}

// A part of the address as curl reads it; empty when it has none.
std::string url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  // curl allocates the text; the returned string copies it before held frees it.
  std::unique_ptr<char, TextFree> held(raw);
  return raw;
}

bool parser_allows(const std::string& a) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, a.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  const std::string host = url_part(u.get(), CURLUPART_HOST);
  if (scheme == "https") return !host.empty();
  if (scheme != "http") return false;
  // Applies to plain http only; an https address has already been accepted above by its host
  // alone.
  if (!url_part(u.get(), CURLUPART_USER).empty() || !url_part(u.get(), CURLUPART_PASSWORD).empty())
    return false;
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Parses without exceptions. Bad JSON, an empty body included, gives a null Map rather than an
// object, so callers test is_object() before looking up keys.
Map parse_body(const std::string& text) {
  Map v = Map::parse(text, nullptr, false);
  return v.is_discarded() ? Map() : v;
}

// Trailing slashes go because callers append paths that begin with '/'. A missing, non-string,
// blank or all-slash value gives the default, but any other unusable address is passed on for
// site_at to refuse.
std::string site_for(const Map& settings) {
  auto it = settings.find("accountSite");
  if (it == settings.end() || !it->is_string()) return std::string(kDefaultSite);
  std::string_view s = orlix_base::utf8::trim_white_space(it->get_ref<const std::string&>());
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s.empty() ? std::string(kDefaultSite) : std::string(s);
}

// Once the keeper has the token, the file's copy is removed so that only one remains; a failure of
// that write is returned although the keeper already holds the token.
Status store_token(const At& at, const std::string& token) {
  if (at.keeper != nullptr) {
    if (at.keeper->put(token)) return at.write(at.path, "accountToken", nullptr);
    // An older item would be looked up before the file's new token.
    (void)at.keeper->remove();
  }
  return at.write(at.path, "accountToken", token);
}

}  // namespace

// Formatted by hand because Map sorts its keys and would put body before status. An empty Reply
// gives {"status":0,"body":null}.
std::string reply_json(const Reply& r) {
  return fmt::format("{{\"status\":{},\"body\":{}}}", r.status,
                     r.body.dump(-1, ' ', false, Map::error_handler_t::replace));
}

Result<std::string> site_at(const Map& settings) {
  std::string site = site_for(settings);
  if (!site_is_allowed(site)) return fail(std::string(kSiteRefused));
  return site;
}

bool site_is_allowed(std::string_view address) {
  const std::string a(orlix_base::utf8::trim_white_space(address));
  // The byte rule decides first: curl would read "HTTPS://" as https.
  return bytes_allowed(a) && parser_allows(a);
}

void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string offline(int curl_code) {
  if (curl_code == CURLE_OPERATION_TIMEDOUT)
    return fmt::format("{} took too long to answer.", kHost);
  return fmt::format("Could not reach {}.", kHost);
}

Result<Answer> send(const Request& r) {
  if (!site_is_allowed(r.url)) return fail(std::string(kSiteRefused));
  install_tls_provider();
  std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
  if (!h) return fail("Could not start a connection: curl could not make a handle");
  orlix_base::BoundedBody body(kMaxBody);
  std::unique_ptr<curl_slist, ListFree> headers;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // Appending to a non-empty list returns the same head, so the old pointer is released first;
    // reset alone would free the list just extended. On failure the old list stays owned.
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  // Turns false at the first refused option or header and stays so, which skips the later ones and
  // ends in one failure below.
  bool set = true;
  auto opt = [&](CURLoption o, auto v) {
    set = set && curl_easy_setopt(h.get(), o, v) == CURLE_OK;
  };
  opt(CURLOPT_URL, r.url.c_str());
  // Keeps curl from using signals for time-outs, which would not suit calls made from several
  // threads.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, as CURLOPT_FOLLOWLOCATION is left off: a 302 comes back as status
  // 302.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_USERAGENT, r.user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  opt(CURLOPT_WRITEFUNCTION, &orlix_base::BoundedBody::write);
  opt(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (r.token) set = set && add("Authorization: Bearer " + *r.token);
  if (r.method == "POST") {
    opt(CURLOPT_POST, 1L);
    const std::string* payload = r.json ? &*r.json : nullptr;
    opt(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(payload != nullptr ? payload->size() : 0));
    // curl keeps this pointer without copying, so r.json must outlive the transfer. The empty
    // string stands in for a missing body, since with a null pointer curl would ask its read
    // callback for data.
    opt(CURLOPT_POSTFIELDS, payload != nullptr ? payload->c_str() : "");
    if (payload != nullptr) set = set && add("Content-Type: application/json");
  }
  if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
  if (!set) return fail("Could not start a connection: curl refused a setting");

  const CURLcode done = curl_easy_perform(h.get());
  // Every call of the client reads its answer whole or not at all: one past kMaxBody is no
  // answer of the site's.
  if (body.over()) return fail("The account site's answer was too long to read.");
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // A body cut short by the time-out while reading it still has its status; the body reads as
  // null.
  if (done != CURLE_OK && status == 0) return fail(offline(done));
  Answer a;
  a.status = static_cast<std::uint16_t>(status);
  if (done == CURLE_OK) a.body = parse_body(body.text());
  return a;
}

// An empty string counts as no token in either place, and a keeper that fails or has nothing falls
// through to the file.
std::optional<std::string> stored_token(const At& at, const Map& settings) {
  if (at.keeper != nullptr) {
    auto kept = at.keeper->get();
    if (kept && *kept && !(*kept)->empty()) return **kept;
  }
  auto it = settings.find("accountToken");
  if (it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  return std::nullopt;
}

Status exchange_at(const At& at, const std::string& code, const std::string& verifier) {
  const Map settings = settings::read_at(at.path);
  ORLIX_TRY_ASSIGN(std::string site, site_at(settings));
  Request r;
  r.method = "POST";
  r.url = site + "/api/token/";
  // With the replace handler, invalid UTF-8 in code or verifier is substituted; the default
  // handler would throw.
  r.json = Map{{"code", code}, {"verifier", verifier}}.dump(-1, ' ', false,
                                                            Map::error_handler_t::replace);
  r.connect = at.timing.connect;
  r.timeout = at.timing.request;
  ORLIX_TRY_ASSIGN(Answer a, send(r));
  const Map& b = a.body;
  if (a.status < 200 || a.status > 299) {
    if (b.is_object() && b.contains("error") && b["error"].is_string())
      return fail(b["error"].get<std::string>());
    return fail("The site would not issue a token.");
  }
  // Also reached when a 200 was cut short, since its body is then null.
  if (!b.is_object() || !b.contains("token") || !b["token"].is_string() ||
      b["token"].get_ref<const std::string&>().empty())
    return fail("The site did not send a token.");
  return store_token(at, b["token"].get<std::string>());
}

Result<Reply> get_with_token(const At& at, std::string_view path, bool forget_on_401) {
  const Map settings = settings::read_at(at.path);
  auto token = stored_token(at, settings);
  // Comes before the address check, so without a token even a refused site gives the empty Reply
  // and no error.
  if (!token) return Reply{};
  ORLIX_TRY_ASSIGN(std::string site, site_at(settings));
  Request r;
  r.url = site + std::string(path);
  r.token = std::move(token);
  r.connect = at.timing.connect;
  r.timeout = at.timing.request;
  ORLIX_TRY_ASSIGN(Answer a, send(r));
  // The caller still receives the 401 and its body after the token is forgotten, unless forgetting
  // fails; then that failure is returned instead.
  if (forget_on_401 && a.status == 401) ORLIX_TRY(forget_at(at));
  return Reply{a.status, std::move(a.body)};
}

Result<Reply> whoami_at(const At& at) {
  return get_with_token(at, "/api/whoami/", true);
}

// A 401 here leaves the stored token alone, unlike in whoami_at.
Result<Reply> destinations_at(const At& at) {
  return get_with_token(at, "/api/destinations/", false);
}

// Token and site are read before forget_at clears them. With no token or a refused site nothing is
// sent, but the keys are still removed.
Status sign_out_at(const At& at, std::chrono::milliseconds timeout) {
  const Map settings = settings::read_at(at.path);
  auto token = stored_token(at, settings);
  auto site = site_at(settings);
  if (token && site) {
    Request r;
    r.method = "POST";
    r.url = *site + "/api/sign-out/";
    r.token = std::move(token);
    // Connecting may not outlast the whole request: with the default waits and a timeout of 4 s,
    // 15 s becomes 4 s.
    r.connect = std::min(at.timing.connect, timeout);
    r.timeout = timeout;
    (void)send(r);  // the outcome does not matter: the keys go either way
  }
  return forget_at(at);
}

Status forget_at(const At& at) {
  if (at.keeper != nullptr) (void)at.keeper->remove();
  // accountToken is first in the list, so a write that fails on a later key leaves no token in the
  // file.
  for (std::string_view key : kAccountKeys) ORLIX_TRY(at.write(at.path, std::string(key), nullptr));
  return {};
}

// Looks only at what is stored and asks the site nothing, so a token the site has since rejected
// still counts.
bool signed_in_at(const At& at) {
  return stored_token(at, settings::read_at(at.path)).has_value();
}

bool signed_in(Keeper* keeper) {
  auto path = settings::settings_path();
  if (!path) return false;
  return signed_in_at(At{*path, keeper});
}

}  // namespace orlix_signin::account
