// Sign-in keys: the secret every thread of the service needs to sign in to an IMAP account's
// servers. A password is read from the secret store at every login (never cached); an OAuth
// account's access token is cached and renewed at the first login at or after its expiry.
// A refused password is noted, and the account's password logins then fail at once with the
// note until the user enters a password again. Likewise a refused renewal of an OAuth account:
// the grant is gone, and only a new browser sign-in lifts the note.
//
// A server that refuses a cached access token before its expiry (a revoked or lost session)
// gets one renewed token; a fresh token that is refused again is the server's refusal.
//
// A renewal's token request is marked in the store from the moment it is sent until its answer
// has been handled (the new refresh token stored first): a provider rotates the refresh token
// as it answers, so an answer that never arrives, or arrives as the program ends, spends the
// stored one. A refusal of the next renewal of such an account says that OrlixMail lost its
// sign-in, not that the provider signed it out. The service's end waits for a renewal in
// flight (renewals_done_by).
//
// Lock order: an account's login lock, then the refresh lock, then the store (the marks), then
// the token cache, the notes or the unsettled set. Those last are never held together, nor
// over the network; the refresh and login locks are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "orlix_mail/login.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/oauth_values.hpp"
#include "orlix_mail/secret.hpp"
#include "orlix_mail/service/backends.hpp"
#include "orlix_mail/service/timing.hpp"
#include "threads.hpp"

namespace orlix_mail::service {

inline bool is_thunderbird(const AccountConfig& c) {
  return c.backend == "thunderbird";
}
inline bool is_oauth(const AccountConfig& c) {
  return c.auth == "oauth";
}

// The user an IMAP account signs in as: its `user`, or its address when that is empty.
inline const std::string& login_user(const AccountConfig& c) {
  return c.user.empty() ? c.email : c.user;
}

// A sentence ending with a full stop (one is added when it ends without one), so that a
// sentence of the program's can follow it.
std::string with_full_stop(std::string_view sentence);

// Where the marks of renewals in flight are kept (the store, with the account).
struct RenewalMarks {
  // Sets (true) or clears (false) the account's mark.
  std::function<Status(const std::string& id, bool in_flight)> keep;
  // Accounts whose mark an earlier run left.
  std::set<std::string> left;
};

class Keys {
 public:
  Keys(secret::Secrets secrets, std::shared_ptr<OAuth> oauth, std::shared_ptr<ImapConnector> imap,
       Timing timing, RenewalMarks marks = {});

  // A password, or a current access token.
  Result<Login> login(const std::string& id, const AccountConfig& config);
  // Sends over SMTP with `send`, signed in as login() signs in; a cached access token that the
  // server turns down is renewed once and sent with again.
  Status send_signed_in(const std::string& id, const AccountConfig& config,
                        const std::function<Status(const Login&)>& send);
  // Signs in and opens the IMAP connection under the account's login lock.
  Result<std::unique_ptr<ImapSession>> connect(const std::string& id, const AccountConfig& config);
  // Records a refused password of a password account's IMAP login; a refusal for sending
  // is not noted (it marks sending only, see Mail::send).
  void note(const std::string& id, const AccountConfig& config, const std::string& sentence);

  // Direct use by account management and the state snapshot.
  Result<std::optional<std::string>> note_of(const std::string& id);
  Status forget_note(const std::string& id);
  // A new sign-in's tokens: the account's renewal mark, if any, goes with what it meant.
  Status put_tokens(const std::string& id, oauth::Tokens tokens);
  Status forget_tokens(const std::string& id);

  secret::Secrets& secrets() { return secrets_; }

  // Set once the service is going away: every connection opened here gives up its waits, and no
  // new token request is sent.
  void close() { closing_->store(true); }
  bool closing() const { return closing_->load(); }
  // Waits until no renewal is in flight, at most until `deadline`; answers whether none is.
  bool renewals_done_by(std::chrono::steady_clock::time_point deadline);
  // The program's ending has this bound: a token request still unanswered then ends, whichever
  // thread waits for it, so no thread outlasts the bound inside one.
  void give_up_at(std::chrono::steady_clock::time_point bound) {
    give_up_at_->store(bound.time_since_epoch().count());
  }

 private:
  Result<Login> login_password(const std::string& id);
  // `renewed` is set when the token was renewed here rather than taken from the cache.
  Result<Login> login_oauth(const std::string& id, const AccountConfig& config, bool& renewed);
  // Expires the cached access token when it is still `token`, keeping the refresh token.
  Status expire(const std::string& id, const std::string& token);
  Result<std::optional<std::string>> fresh_token(const std::string& id);
  // The renewal of `id` is over: with its answer handled its mark goes; without one it stays,
  // and the account's next refusal is a lost sign-in.
  void settle(const std::string& id, bool handled);

  secret::Secrets secrets_;
  std::shared_ptr<OAuth> oauth_;
  std::shared_ptr<ImapConnector> imap_;
  Timing timing_;
  util::Guarded<std::map<std::string, std::string>> notes_;
  util::Guarded<std::map<std::string, oauth::Tokens>> tokens_;
  std::mutex refresh_;
  // Whether a thread holds refresh_, which the service's end waits on: a condition rather than a
  // timed lock of refresh_ itself, whose clocked lock ThreadSanitizer cannot follow.
  struct Renewing {
    explicit Renewing(Keys& keys);
    ~Renewing();
    Renewing(const Renewing&) = delete;
    Renewing& operator=(const Renewing&) = delete;
    Keys& keys;
  };
  std::mutex renewing_m_;
  std::condition_variable renewing_cv_;
  bool renewing_ = false;
  RenewalMarks marks_;
  util::Guarded<std::set<std::string>> unsettled_;  // marks standing from an unhandled request
  util::Guarded<std::map<std::string, std::shared_ptr<std::mutex>>> login_locks_;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> give_up_at_ =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

inline constexpr const char* kClosing = "Mail is closing.";

// The sentence for a neighbour that this build was not given.
inline constexpr const char* kNotAvailable =
    "This is not available in this version of OrlixMail yet.";

}  // namespace orlix_mail::service
