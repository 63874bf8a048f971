/*
 * Runs the authorization-code sign-in with PKCE and the later refreshes. sign_in opens a loopback
 * listener, sends the user to the authorize URL, waits for the redirect and trades its code for
 * tokens; refresh posts a stored refresh token instead. Both hand the JSON answer to tokens_from,
 * which yields Tokens or a failure sentence. The redirect and verifier must be the same in the
 * authorize URL and in the token request, so sign_in makes each once and uses it twice.
 */
#include "flow.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>

#include <fmt/format.h>

#include "orlix_base/base64.hpp"
#include "orlix_base/utf8.hpp"

namespace orlix_mail::oauth {

namespace base64 = orlix_base::base64;
namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
// What an expires_in of 3600 gives: (3600 - 60) * 1000.
constexpr std::int64_t kDefaultLifetimeMs = 3'540'000;

std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const std::string& s : scopes) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// max(expires_in - 60, 1) seconds in milliseconds, saturating.
std::int64_t lifetime_ms(const json::Value* expires_in) {
  // A missing or non-integer lifetime does not fail the sign-in; it gets the default.
  if (!expires_in || !expires_in->is_integer()) return kDefaultLifetimeMs;
  std::int64_t secs = 1;
  if (expires_in->kind() == json::Value::Kind::Uint) {
    const std::uint64_t u = expires_in->as_uint();
    // Comparing before subtracting keeps small unsigned values from wrapping: 30 would become a
    // huge number. Up to 61, secs stays 1.
    if (u > 61)
      secs =
          u - 60 > static_cast<std::uint64_t>(kMaxMs) ? kMaxMs : static_cast<std::int64_t>(u - 60);
  } else {
    const std::int64_t n = expires_in->as_int();
    if (n > 61) secs = n - 60;
  }
  // Checked by division because the product itself could overflow. 3600 arrives here as 3540 and
  // leaves as 3540000.
  return secs > kMaxMs / 1000 ? kMaxMs : secs * 1000;
}

// The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both. Its running time
// does not tell where the contents differ.
bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The provider's words are stored with the account and shown: a few hundred characters at most,
// cut between characters.
constexpr std::size_t kMaxQuoted = 300;

// `end` counts bytes and `chars` counts characters. A text of exactly 300 characters ends the loop
// before the limit is tested, so it comes back whole; a longer one gets an ellipsis as character
// 301.
std::string cut(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size(); ++chars) {
    if (chars == kMaxQuoted) return std::string(text.substr(0, end)) + "\u2026";
    const std::size_t n = orlix_base::utf8::sequence_length(text, end);
    // Bytes that are not valid UTF-8 have no sequence length; they are stepped over as one
    // character and kept in the text.
    end += n ? n : orlix_base::utf8::invalid_length(text, end);
  }
  return std::string(text);
}

std::int64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

std::int64_t now_ms(const Timing& timing) {
  return timing.wall_ms ? timing.wall_ms() : now_ms();
}

}  // namespace

std::string encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast, a byte such as 0xC3 could be negative and index kHex out of
    // bounds. As it is, "é" (C3 A9) becomes "%C3%A9", and a space becomes "%20", not "+".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> random(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // RAND_bytes takes an int, so a larger count is refused before the cast could change it.
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return fail("The system could not give the random values a sign-in needs. Try again.");
  std::string out = base64::encode_url(raw);
  // Only the encoded copy is left for the caller. OPENSSL_cleanse is used because a plain memset
  // on a dying buffer may be optimized away.
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

// Hashes the verifier's text exactly as it is later posted, not the raw bytes behind it. The
// 32-byte digest encodes to 43 characters.
std::string challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string authorize_url(const Provider& provider, std::string_view redirect,
                          std::string_view state, std::string_view verifier,
                          std::string_view login_hint) {
  std::string url = provider.authorize;
  // The first field gets "?" and later ones "&", so provider.authorize must not carry a query of
  // its own.
  char sep = '?';
  auto add = [&](std::string_view k, std::string_view v) {
    url.push_back(sep);
    sep = '&';
    url += encode(k);
    url.push_back('=');
    url += encode(v);
  };
  add("client_id", provider.client_id);
  add("response_type", "code");
  add("redirect_uri", redirect);
  add("scope", joined(provider.scopes));
  add("state", state);
  add("code_challenge", challenge(verifier));
  add("code_challenge_method", "S256");
  if (!login_hint.empty()) add("login_hint", login_hint);
  for (const auto& [k, v] : provider.extra) add(k, v);
  return url;
}

Result<Tokens> tokens_from(const json::Value& answer, const std::optional<std::string>& earlier,
                           std::int64_t now) {
  // An "error" member decides the outcome before the tokens are looked at. The HTTP status plays
  // no part, since post does not report it.
  if (const json::Value* error = answer.find("error")) {
    const json::Value* description = answer.find("error_description");
    // The error code must stay in this sentence: refresh searches the text for "invalid_grant". A
    // missing description leaves a trailing space, which is trimmed below.
    std::string sentence = fmt::format(
        "The sign-in was refused: {} {}", error->is_string() ? cut(error->as_string()) : "error",
        description && description->is_string() ? cut(description->as_string()) : "");
    const auto last = sentence.find_last_not_of(" \t\r\n\f\v");
    sentence.erase(last == std::string::npos ? 0 : last + 1);
    const auto first = sentence.find_first_not_of(" \t\r\n\f\v");
    sentence.erase(0, first == std::string::npos ? sentence.size() : first);
    return fail(std::move(sentence));
  }
  const json::Value* access = answer.find("access_token");
  if (!access || !access->is_string()) return fail("The sign-in gave no access token.");
  Tokens t;
  t.access_token = access->as_string();
  const std::int64_t life = lifetime_ms(answer.find("expires_in"));
  // Written as a subtraction because now + life could overflow. With a saturated life the right
  // side is 0, so a positive `now` gives kMaxMs.
  t.expires_at = now > kMaxMs - life ? kMaxMs : now + life;
  // A provider may replace the refresh token or leave it out of the answer. A new one wins;
  // otherwise the caller's is carried over, which for sign_in is none.
  if (const json::Value* r = answer.find("refresh_token"); r && r->is_string())
    t.refresh_token = r->as_string();
  else
    t.refresh_token = earlier;
  return t;
}

Result<Tokens> tokens_from(const json::Value& answer, const std::optional<std::string>& earlier) {
  return tokens_from(answer, earlier, now_ms());
}

Result<Tokens> sign_in(const Provider& provider, const std::string& login_hint,
                       const Opener& opener, const Timing& timing,
                       std::shared_ptr<const std::atomic<bool>> stop) {
  ORLIX_TRY_ASSIGN(orlix_signin::Opened opened, orlix_signin::open_listener());
  if (stop) opened.listener.stop_with(stop);
  // The port is known only once the listener is open, so the listener has to come before the
  // authorize URL.
  const std::string redirect = fmt::format("http://127.0.0.1:{}/", opened.port);
  // The state ties the redirect to this attempt. 16 bytes encode to 22 characters; the verifier's
  // 48 bytes encode to 64, within the 43 to 128 that PKCE allows.
  ORLIX_TRY_ASSIGN(const std::string state, random(16));
  ORLIX_TRY_ASSIGN(const std::string verifier, random(48));

  // The listener closes with `opened` when the opener fails.
  ORLIX_TRY(opener(authorize_url(provider, redirect, state, verifier, login_hint)));
  // The listener lets through only the redirect that carries this state: any local page or
  // process can reach it, and must not be able to end the sign-in with words of its own.
  ORLIX_TRY_ASSIGN(const orlix_signin::Callback cb,
                   orlix_signin::wait_for_callback(std::move(opened.listener), state, timing.wait));
  // Tested before the error and the code are read, so neither is used from a callback with another
  // state. The first half also guards the dereference.
  if (!cb.state || !same(*cb.state, state))
    return fail("The sign-in came back from somewhere it was not sent, so it was ignored.");
  if (cb.error) {
    if (*cb.error == "access_denied") return fail("The sign-in was cancelled.");
    return fail(fmt::format("{} stopped the sign-in: {}", provider.label, *cb.error));
  }
  if (!cb.code) return fail("The sign-in came back without a code.");

  // The provider hashes this verifier and compares it with the challenge from the authorize URL,
  // so a code without its verifier is of no use.
  ORLIX_TRY_ASSIGN(const json::Value answer, post(provider,
                                                  {{"grant_type", "authorization_code"},
                                                   {"code", *cb.code},
                                                   {"redirect_uri", redirect},
                                                   {"code_verifier", verifier}},
                                                  timing.request));
  ORLIX_TRY_ASSIGN(Tokens tokens, tokens_from(answer, std::nullopt, now_ms(timing)));
  // An access token alone would stop working when it expires, with nothing to pass to refresh, so
  // the sign-in fails now.
  if (!tokens.refresh_token)
    return fail(fmt::format("{} gave no refresh token, so OrlixMail could not stay signed in.",
                            provider.label));
  return tokens;
}

// Failures carry only text, so signed_out recognises a dead refresh token by the OAuth code
// "invalid_grant" inside the sentence and replaces the whole of it with the provider's label and
// kSignedOut. Other failures pass through unchanged.
Result<Tokens> refresh(const Provider& provider, const std::string& refresh_token,
                       const Timing& timing, GiveUpAt give_up_at) {
  auto signed_out = [&](std::string sentence) {
    if (sentence.find("invalid_grant") != std::string::npos)
      return provider.label + std::string(kSignedOut);
    return sentence;
  };
  auto answer = post(provider,
                     {{"grant_type", "refresh_token"},
                      {"refresh_token", refresh_token},
                      {"scope", joined(provider.scopes)}},
                     timing.request, give_up_at);
  if (!answer) return fail(signed_out(std::move(answer).error()));
  // Passing the current refresh token as `earlier` keeps the account usable when the answer brings
  // no new one.
  auto tokens = tokens_from(*answer, refresh_token, now_ms(timing));
  if (!tokens) return fail(signed_out(std::move(tokens).error()));
  return tokens;
}

}  // namespace orlix_mail::oauth
