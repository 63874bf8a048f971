#include "keys.hpp"

#include <fmt/format.h>

#include "ops.hpp"
#include "orlix_mail/diag.hpp"

namespace orlix_mail::service {

Keys::Keys(secret::Secrets secrets, std::shared_ptr<OAuth> oauth,
           std::shared_ptr<ImapConnector> imap, Timing timing)
    : secrets_(std::move(secrets)),
      oauth_(std::move(oauth)),
      imap_(std::move(imap)),
      timing_(std::move(timing)) {}

namespace {

// What the IMAP connector answers when the server turns the access token down.
bool token_refused(const std::string& sentence) {
  return sentence.find("did not accept the sign-in") != std::string::npos;
}

// What the SMTP client answers when the server turns the sign-in down.
bool sending_refused(const std::string& sentence) {
  return sentence.find("refused the user name or password for sending") != std::string::npos;
}

}  // namespace

Result<Login> Keys::login(const std::string& id, const AccountConfig& config) {
  bool renewed = false;
  if (is_oauth(config)) return login_oauth(id, config, renewed);
  return login_password(id);
}

Status Keys::send_signed_in(const std::string& id, const AccountConfig& config,
                            const std::function<Status(const Login&)>& send) {
  bool renewed = false;
  ORLIX_TRY_ASSIGN(auto secret,
                   is_oauth(config) ? login_oauth(id, config, renewed) : login_password(id));
  auto sent = send(secret);
  if (sent || !is_oauth(config) || renewed || !sending_refused(sent.error())) return sent;
  // A refused login sent nothing, so sending again is safe.
  ORLIX_TRY(expire(id, secret.secret));
  ORLIX_TRY_ASSIGN(secret, login_oauth(id, config, renewed));
  return send(secret);
}

Result<Login> Keys::login_password(const std::string& id) {
  ORLIX_TRY_ASSIGN(auto noted, note_of(id));
  if (noted) return fail(*noted);
  ORLIX_TRY_ASSIGN(auto stored, secrets_.get(id));
  if (!stored) return fail("The password for this account is missing. Enter it again.");
  return Login::password(std::move(*stored));
}

Result<std::optional<std::string>> Keys::fresh_token(const std::string& id) {
  const std::int64_t now = timing_.wall_ms();
  return tokens_.with([&](auto& cache) -> std::optional<std::string> {
    auto it = cache.find(id);
    if (it != cache.end() && now < it->second.expires_at) return it->second.access_token;
    return std::nullopt;
  });
}

Result<Login> Keys::login_oauth(const std::string& id, const AccountConfig& config, bool& renewed) {
  renewed = false;
  ORLIX_TRY_ASSIGN(auto noted, note_of(id));
  if (noted) return fail(*noted);
  ORLIX_TRY_ASSIGN(auto cached, fresh_token(id));
  if (cached) return Login::access_token(std::move(*cached));

  // One renewal at a time in the whole service; a thread that waited here first looks again,
  // since the renewal it waited for may have been for its own account.
  std::lock_guard renewing(refresh_);
  ORLIX_TRY_ASSIGN(auto meanwhile, fresh_token(id));
  if (meanwhile) return Login::access_token(std::move(*meanwhile));

  ORLIX_TRY_ASSIGN(auto refresh_token, tokens_.with([&](auto& cache) -> std::optional<std::string> {
    auto it = cache.find(id);
    if (it != cache.end() && it->second.refresh_token) return *it->second.refresh_token;
    return std::nullopt;
  }));
  if (!refresh_token) {
    ORLIX_TRY_ASSIGN(auto stored, secrets_.get(id));
    if (!stored) return fail(kSignInMissing);
    refresh_token = std::move(stored);
  }
  if (!oauth_) return fail(kNotAvailable);
  ORLIX_TRY_ASSIGN(auto provider, oauth_->provider(config.provider.value_or("")));
  auto answered = oauth_->refresh(provider, *refresh_token);
  if (!answered) {
    // A grant the provider has dropped does not come back: asking again would only be refused.
    if (answered.error().find(oauth::kSignedOut) != std::string::npos)
      (void)notes_.with([&](auto& notes) { notes[id] = answered.error(); });
    return fail(std::move(answered).error());
  }
  oauth::Tokens tokens = std::move(*answered);

  if (tokens.refresh_token && *tokens.refresh_token != *refresh_token) {
    if (auto kept = secrets_.put_or(id, *tokens.refresh_token, true); !kept)
      diag(fmt::format("{}: the new sign-in token could not be kept: {}", id, kept.error()));
  } else if (!tokens.refresh_token) {
    tokens.refresh_token = *refresh_token;
  }
  std::string access = tokens.access_token;
  ORLIX_TRY(tokens_.with([&](auto& cache) { cache[id] = std::move(tokens); }));
  renewed = true;
  return Login::access_token(std::move(access));
}

Status Keys::expire(const std::string& id, const std::string& token) {
  return tokens_.with([&](auto& cache) {
    auto it = cache.find(id);
    if (it != cache.end() && it->second.access_token == token) it->second.expires_at = 0;
  });
}

Result<std::unique_ptr<ImapSession>> Keys::connect(const std::string& id,
                                                   const AccountConfig& config) {
  ORLIX_TRY_ASSIGN(auto lock, login_locks_.with([&](auto& locks) {
    auto& slot = locks[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
  }));
  std::lock_guard signing_in(*lock);
  bool renewed = false;
  ORLIX_TRY_ASSIGN(auto secret,
                   is_oauth(config) ? login_oauth(id, config, renewed) : login_password(id));
  if (!imap_) return fail(kNotAvailable);
  if (closing()) return fail(kClosing);
  auto session = imap_->connect(config.imap, login_user(config), secret, closing_);
  if (!session && is_oauth(config) && !renewed && token_refused(session.error())) {
    // Once only: a token renewed just now that is refused too is the server's answer.
    ORLIX_TRY(expire(id, secret.secret));
    ORLIX_TRY_ASSIGN(secret, login_oauth(id, config, renewed));
    if (closing()) return fail(kClosing);
    session = imap_->connect(config.imap, login_user(config), secret, closing_);
  }
  if (!session) {
    note(id, config, session.error());
    return fail(std::move(session).error());
  }
  return session;
}

std::string with_full_stop(std::string_view sentence) {
  while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '\t' ||
                               sentence.back() == '\r' || sentence.back() == '\n'))
    sentence.remove_suffix(1);
  std::string out(sentence);
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

void Keys::note(const std::string& id, const AccountConfig& config, const std::string& sentence) {
  if (is_oauth(config) || is_thunderbird(config)) return;
  if (sentence.find("refused the user name or password") == std::string::npos) return;
  if (sending_refused(sentence)) return;
  (void)notes_.with([&](auto& notes) {
    notes[id] = fmt::format("{} Enter the password again.", with_full_stop(sentence));
  });
}

Result<std::optional<std::string>> Keys::note_of(const std::string& id) {
  return notes_.with([&](auto& notes) -> std::optional<std::string> {
    auto it = notes.find(id);
    if (it == notes.end()) return std::nullopt;
    return it->second;
  });
}

Status Keys::forget_note(const std::string& id) {
  return notes_.with([&](auto& notes) { notes.erase(id); });
}

Status Keys::put_tokens(const std::string& id, oauth::Tokens tokens) {
  return tokens_.with([&](auto& cache) { cache[id] = std::move(tokens); });
}

Status Keys::forget_tokens(const std::string& id) {
  return tokens_.with([&](auto& cache) { cache.erase(id); });
}

}  // namespace orlix_mail::service
