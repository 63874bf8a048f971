#include "keys.hpp"

#include <fmt/format.h>

#include "ops.hpp"
#include "orlix_mail/diag.hpp"

namespace orlix_mail::service {

Keys::Keys(secret::Secrets secrets, std::shared_ptr<OAuth> oauth,
           std::shared_ptr<ImapConnector> imap, Timing timing, RenewalMarks marks)
    : secrets_(std::move(secrets)),
      oauth_(std::move(oauth)),
      imap_(std::move(imap)),
      timing_(std::move(timing)),
      marks_(std::move(marks)),
      unsettled_(marks_.left) {}

namespace {

// What the IMAP connector answers when the server turns the access token down.
bool token_refused(const std::string& sentence) {
  return sentence.find("did not accept the sign-in") != std::string::npos;
}

// What the OAuth client answers when no answer of the provider was read: the request may have
// reached it all the same.
bool answer_lost(const std::string& sentence) {
  return sentence.starts_with("Could not reach ") ||
         sentence.find("'s answer could not be read") != std::string::npos;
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
  const Renewing in_flight(*this);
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
  // The service is ending: a request sent now could not be waited for.
  if (closing()) return fail(kClosing);
  if (marks_.keep) {
    if (auto marked = marks_.keep(id, true); !marked)
      diag(fmt::format("{}: the sign-in renewal could not be marked: {}", id, marked.error()));
  }
  auto answered = oauth_->refresh(provider, *refresh_token, give_up_at_);
  if (!answered) {
    std::string sentence = std::move(answered).error();
    // A grant the provider has dropped does not come back: asking again would only be refused.
    if (sentence.find(oauth::kSignedOut) != std::string::npos) {
      ORLIX_TRY_ASSIGN(const bool lost,
                       unsettled_.with([&](auto& ids) { return ids.contains(id); }));
      (void)notes_.with([&](auto& notes) {
        notes[id] = lost ? oauth::renewal_lost_sentence(config.email) : sentence;
      });
      // A lost sign-in keeps its mark, and so its sentence at later starts, until a new sign-in.
      if (lost) return fail(oauth::renewal_lost_sentence(config.email));
    }
    settle(id, !answer_lost(sentence));
    return fail(std::move(sentence));
  }
  oauth::Tokens tokens = std::move(*answered);

  // The provider has spent the old refresh token: the new one is stored before anything else.
  if (tokens.refresh_token && *tokens.refresh_token != *refresh_token) {
    if (auto kept = secrets_.put_or(id, *tokens.refresh_token, true); !kept)
      diag(fmt::format("{}: the new sign-in token could not be kept: {}", id, kept.error()));
  } else if (!tokens.refresh_token) {
    tokens.refresh_token = *refresh_token;
  }
  settle(id, true);
  std::string access = tokens.access_token;
  ORLIX_TRY(tokens_.with([&](auto& cache) { cache[id] = std::move(tokens); }));
  renewed = true;
  return Login::access_token(std::move(access));
}

void Keys::settle(const std::string& id, bool handled) {
  if (!handled) {
    (void)unsettled_.with([&](auto& ids) { ids.insert(id); });
    return;
  }
  if (marks_.keep) {
    if (auto cleared = marks_.keep(id, false); !cleared)
      diag(fmt::format("{}: the sign-in renewal's mark could not be cleared: {}", id,
                       cleared.error()));
  }
  (void)unsettled_.with([&](auto& ids) { ids.erase(id); });
}

Keys::Renewing::Renewing(Keys& k) : keys(k) {
  std::lock_guard lock(keys.renewing_m_);
  keys.renewing_ = true;
}

Keys::Renewing::~Renewing() {
  {
    std::lock_guard lock(keys.renewing_m_);
    keys.renewing_ = false;
  }
  keys.renewing_cv_.notify_all();
}

bool Keys::renewals_done_by(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(renewing_m_);
  return renewing_cv_.wait_until(lock, deadline, [&] { return !renewing_; });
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
  settle(id, true);  // a new sign-in: nothing of an earlier request is outstanding
  return tokens_.with([&](auto& cache) { cache[id] = std::move(tokens); });
}

Status Keys::forget_tokens(const std::string& id) {
  return tokens_.with([&](auto& cache) { cache.erase(id); });
}

}  // namespace orlix_mail::service
