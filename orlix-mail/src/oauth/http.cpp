// The token request over libcurl.
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "flow.hpp"
#include "orlix_base/bounded_body.hpp"

namespace orlix_mail::oauth {
namespace {

// Lets unique_ptr own the handle, so every early return in post releases it.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A token answer is a few hundred bytes; more than this is refused, not held.
constexpr std::size_t kMaxAnswer = 1u << 20;

// libcurl's global setup runs once per process, and concurrent first callers wait for it. Its
// result is kept, so a failed setup is reported to every later call and not tried again.
CURLcode global_init() {
  static CURLcode code = CURLE_OK;
  static std::once_flag once;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int past_give_up(void* at, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // `at` holds a steady_clock tick count, with 0 meaning no deadline. It is loaded anew on each
  // call, so a deadline stored while the transfer runs still takes effect.
  const auto when = static_cast<const std::atomic<std::chrono::steady_clock::rep>*>(at)->load();
  return when != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= when;
}

}  // namespace

Result<json::Value> post(const Provider& provider, Form form, std::chrono::milliseconds timeout,
                         const GiveUpAt& give_up_at) {
  // `form` is a by-value copy, so the client fields added here do not reach the caller's. The
  // secret is sent only when the provider has one.
  form.emplace_back("client_id", provider.client_id);
  if (provider.client_secret) form.emplace_back("client_secret", *provider.client_secret);
  std::string body;
  for (const auto& [k, v] : form) {
    if (!body.empty()) body.push_back('&');
    body += encode(k);
    body.push_back('=');
    body += encode(v);
  }

  auto setup_failed = [](std::string_view why) {
    return fail(fmt::format("Could not set up the sign-in connection: {}", why));
  };
  if (const CURLcode c = global_init(); c != CURLE_OK) return setup_failed(curl_easy_strerror(c));
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) return setup_failed("libcurl could not make a connection handle");
  // libcurl would add "Expect: 100-continue" to a large body; the form goes as it is.
  std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Expect:"));
  if (!headers) return setup_failed("out of memory");

  // libcurl keeps pointers to this buffer, `error`, `body` and `headers` without copying them, so
  // all must live until curl_easy_perform returns.
  orlix_base::BoundedBody answer(kMaxAnswer);
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  CURLcode c = CURLE_OK;
  // After the first failure the remaining options are skipped and `c` keeps that error.
  // curl_easy_setopt is variadic and converts nothing, so each value must already have the type
  // its option expects: hence 1L and the curl_off_t casts.
  auto set = [&](CURLoption opt, auto value) {
    if (c == CURLE_OK) c = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, provider.token.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "OrlixMail");
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.c_str());
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswer));
  set(CURLOPT_WRITEFUNCTION, &orlix_base::BoundedBody::write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  set(CURLOPT_ERRORBUFFER, error);
  // libcurl leaves the progress callback off by default; it runs only once NOPROGRESS is 0. The
  // const_cast fits libcurl's void*, and past_give_up only reads through it.
  if (give_up_at) {
    set(CURLOPT_XFERINFOFUNCTION, &past_give_up);
    set(CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(give_up_at.get())));
    set(CURLOPT_NOPROGRESS, 0L);
  }
  if (c != CURLE_OK) return setup_failed(curl_easy_strerror(c));

  c = curl_easy_perform(h);
  // Size is tested before the general error so that the message names the real cause, whether the
  // limit was met by the announced length or while reading.
  if (answer.over() || c == CURLE_FILESIZE_EXCEEDED)
    return fail(
        fmt::format("{}'s answer could not be read: it is larger than 1 MiB.", provider.label));
  // Comes from past_give_up, so only when the caller passed give_up_at.
  if (c == CURLE_ABORTED_BY_CALLBACK)
    return fail(fmt::format("Could not reach {} to sign in: OrlixMail stopped waiting as it ended.",
                            provider.label));
  // The error buffer has the more detailed text but can be empty, in which case the code's generic
  // wording is used.
  if (c != CURLE_OK)
    return fail(fmt::format("Could not reach {} to sign in: {}", provider.label,
                            error[0] ? error : curl_easy_strerror(c)));
  // An HTTP 400 also gets here, as libcurl counts it as a completed transfer. That is how the
  // provider's JSON error reaches tokens_from.
  auto json = json::parse(answer.text());
  if (!json)
    return fail(fmt::format("{}'s answer could not be read: {}", provider.label, json.error()));
  return std::move(*json);
}

}  // namespace orlix_mail::oauth
