// What the mail service uses of its neighbours: the IMAP session of an account, the Thunderbird
// bridge, OAuth 2.0 sign-in and SMTP. `orlix_mail::remote`, `bridge`, `oauth` and `smtp`
// implement these (adapters in orlix_mail/wiring.hpp, which the program links); tests use in-memory
// fakes.
//
// Every failure is one finished sentence for the user, except `Failure`, which carries a kind.
// A session is used by one thread at a time (its owner); factories may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail/login.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/oauth_values.hpp"
#include "orlix_mail/result.hpp"
#include "orlix_mail/smtp_write.hpp"

namespace orlix_mail::service {

using Uids = std::vector<std::uint32_t>;
// UID -> the flags stored for that message.
using Known = std::map<std::uint32_t, RemoteFlags>;
using Checked = Result<void, Failure>;

// The folder records every backend reports in (orlix_mail/model.hpp).
using ::orlix_mail::CopyUids;
using ::orlix_mail::FolderState;
using ::orlix_mail::ListedFolder;
using ::orlix_mail::NewMessage;
using ::orlix_mail::UidsAt;

// What a UID command of UIDs kept for later answers, unsent, when the folder's SELECT gives
// another UIDVALIDITY than the one they were learned under (the folder was made anew).
inline constexpr const char* kRenumbered =
    "The folder was made anew on the server since its messages were numbered.";

// The change notifier: takes one of the four change payloads; never fails for the caller and is
// never called with the store lock held.
using Notifier = std::function<void(const json::Value&)>;

// The browser opener handed to an OAuth sign-in: nothing, or a sentence.
using Opener = std::function<Status(const std::string& url)>;

// Set from any thread to end a browser sign-in that is waiting; empty when nobody can.
using SignInStop = std::shared_ptr<const std::atomic<bool>>;

// One open, signed-in IMAP connection (`orlix_mail::remote::Remote`). Destroying it closes the
// connection without LOGOUT.
class ImapSession {
 public:
  virtual ~ImapSession() = default;
  // The capability names the server announced.
  virtual std::vector<std::string> capabilities() const = 0;
  virtual Result<std::vector<ListedFolder>> folders() = 0;
  // Flags of the newest `window` messages; summaries and calendar parts of those not in `known`.
  // `next`: the folder the caller syncs right after this one (a session may open it ahead,
  // behind this folder's last command).
  virtual Result<FolderState> sync_folder(const std::string& path, const Known& known,
                                          std::uint32_t window, const std::string& account,
                                          const std::optional<std::string>& next) = 0;
  // "The server no longer has this message." when it is gone.
  virtual Result<std::string> fetch(const std::string& path, std::uint32_t uid) = 0;
  // Labels in `patch` and not in `before` are added, labels in `before` and not in `patch` removed.
  virtual Checked store_checked(const std::string& path, const Uids& uids, const Flags& patch,
                                const RemoteFlags& before) = 0;
  // careful: a message whose Message-ID is already in `to` is only removed from `from`.
  // Answers where the server said the messages went (COPYUID), when it said.
  virtual Result<CopyUids, Failure> move_checked(const std::string& from, const Uids& uids,
                                                 const std::string& to, bool careful) = 0;
  // A connection failure leaves it unknown whether the message was stored.
  virtual Checked append(const std::string& path, const std::string& bytes, bool seen,
                         bool draft) = 0;
  virtual Status delete_messages(const std::string& path, const Uids& uids) = 0;
  // True when the folder changed before the time-out, false when the time-out passed or
  // `stop` was set; a stop is seen within a short slice of the wait, and DONE still goes out.
  virtual Result<bool> idle(const std::string& path, std::uint32_t seconds,
                            const std::atomic<bool>& stop) = 0;
  // The UIDVALIDITY that the folder's SELECT answers; none when the server gives none (the
  // stored UIDs are then taken as they are).
  virtual Result<std::optional<std::uint32_t>, Failure> uidvalidity(const std::string& path) {
    (void)path;
    return std::optional<std::uint32_t>{};
  }
  // Whether the server still lists the folder (as one that can be opened); a session that
  // cannot tell answers true, so that nothing is taken as gone on its word.
  virtual Result<bool, Failure> listed(const std::string& path) {
    (void)path;
    return true;
  }
  // The UIDs of the folder's messages whose Message-ID is exactly `message_id`.
  virtual Result<Uids, Failure> uids_with_message_id(const std::string& path,
                                                     const std::string& message_id) {
    (void)path;
    (void)message_id;
    return Uids{};
  }
  // NOOP, as a probe before jobs that must not run twice.
  virtual Status noop() = 0;
  // CREATE; a failure is the sentence `remote::friendly` makes of the IMAP error.
  virtual Status create(const std::string& path) = 0;
  // The first personal namespace's prefix as NAMESPACE gives it ("INBOX." on a server in its
  // legacy layout), under which the folders this program makes go; empty without namespaces.
  virtual Result<std::string> personal_prefix() { return std::string(); }
  // LOGOUT, then close. Callers ignore the outcome.
  virtual void logout() = 0;

  // The way UIDs kept for later (a queued change's, a COPYUID's) reach the server: only after
  // a SELECT of the folder that answers the UIDVALIDITY they were learned under, with no other
  // SELECT between that one and the command; else Refused with kRenumbered, and nothing sent.
  Checked store_at(const std::string& path, const UidsAt& at, const Flags& patch,
                   const RemoteFlags& before) {
    if (auto same = numbered_as(path, at); !same) return fail_with(same.error());
    return store_checked(path, at.uids, patch, before);
  }
  Result<CopyUids, Failure> move_at(const std::string& from, const UidsAt& at,
                                    const std::string& to, bool careful) {
    if (auto same = numbered_as(from, at); !same) return fail_with(same.error());
    return move_checked(from, at.uids, to, careful);
  }
  Status delete_at(const std::string& path, const UidsAt& at) {
    if (auto same = numbered_as(path, at); !same) return fail(same.error().message);
    return delete_messages(path, at.uids);
  }
  // The one message of `at`.
  Result<std::string> fetch_at(const std::string& path, const UidsAt& at) {
    if (at.uids.size() != 1) return fail("Only one message is fetched at a time.");
    if (auto same = numbered_as(path, at); !same) return fail(same.error().message);
    return fetch(path, at.uids.front());
  }

 protected:
  // The UIDVALIDITY of the folder as selected for the command that follows: selected when it
  // is not, and not selected again by that command.
  virtual Result<std::optional<std::uint32_t>, Failure> selected_uidvalidity(
      const std::string& path) {
    return uidvalidity(path);
  }

 private:
  Checked numbered_as(const std::string& path, const UidsAt& at) {
    if (!at.uidvalidity || at.uids.empty()) return {};
    auto now = selected_uidvalidity(path);
    if (!now) return fail_with(now.error());
    if (*now != at.uidvalidity) return fail_with(Failure{FailureKind::Refused, kRenumbered});
    return {};
  }
};

class ImapConnector {
 public:
  virtual ~ImapConnector() = default;
  // Signs in with LOGIN for a password and AUTHENTICATE XOAUTH2 for an access token. A refusal
  // reads "{host} refused the user name or password. {server's words}".
  virtual Result<std::unique_ptr<ImapSession>> connect(const Server& server,
                                                       const std::string& user,
                                                       const Login& login) = 0;
  // As connect; once `closing` is set (from any thread) the session's waits for the server
  // end at once, so a thread blocked in one can be joined.
  virtual Result<std::unique_ptr<ImapSession>> connect(
      const Server& server, const std::string& user, const Login& login,
      std::shared_ptr<const std::atomic<bool>> closing) {
    (void)closing;
    return connect(server, user, login);
  }
};

// The bridge backend of a Thunderbird account (`orlix_mail::bridge::BridgeRemote`). Destroying
// it closes its socket.
class BridgeSession {
 public:
  virtual ~BridgeSession() = default;
  virtual Result<std::vector<ListedFolder>> folders() = 0;
  // As ImapSession::sync_folder; UIDVALIDITY is the bridge's session number, no UIDNEXT.
  virtual Result<FolderState> sync_folder(const std::string& folder_id, const Known& known,
                                          std::uint32_t window, const std::string& account) = 0;
  virtual Result<std::string> fetch(const std::string& folder_id, std::uint32_t uid) = 0;
  // The answered flag of the patch is not passed on.
  virtual Checked store_checked(const std::string& folder_id, const Uids& uids,
                                const Flags& patch) = 0;
  // `to` is a folder id, or "@archive" for Thunderbird's own archive action.
  virtual Checked move_checked(const std::string& folder_id, const Uids& uids,
                               const std::string& to) = 0;
  virtual Status delete_messages(const Uids& uids) = 0;
  // A connection failure leaves it unknown whether Thunderbird did it.
  virtual Checked save_draft(const std::string& identity, const Draft& draft,
                             const std::vector<smtp::Part>& parts) = 0;
  virtual Checked send(const std::string& identity, const Draft& draft,
                       const std::vector<smtp::Part>& parts,
                       std::optional<std::uint32_t> answered) = 0;
  // Whether a change event arrived while a call waited for its answer; reading clears it.
  virtual bool take_change_seen() = 0;
  // The add-on's session number, which its message ids hold for; none when it cannot be told
  // (the stored ids are then taken as they are).
  virtual std::optional<std::uint32_t> session() const { return std::nullopt; }
  // The message ids of the folder's window with each one's Message-ID ("<...>", empty when it
  // has none), from one "list".
  virtual Result<std::vector<std::pair<std::uint32_t, std::string>>> message_ids(
      const std::string& folder_id, std::uint32_t window) {
    (void)folder_id;
    (void)window;
    return std::vector<std::pair<std::uint32_t, std::string>>{};
  }
  // How many messages Thunderbird counts in the folder, the server's included where it knows
  // them; none when it cannot tell (an add-on without the method, say).
  virtual std::optional<std::int64_t> message_count(const std::string& folder_id) {
    (void)folder_id;
    return std::nullopt;
  }
};

// The raw bridge connection the event watcher reads.
class BridgeEvents {
 public:
  virtual ~BridgeEvents() = default;
  // The "data" object of the next pushed event, none when the time-out passed, or a sentence
  // when the connection closed or broke.
  virtual Result<std::optional<json::Value>> next_event(std::uint32_t seconds) = 0;
};

struct ThunderbirdAccount {
  std::string account;   // Thunderbird account id
  std::string identity;  // identity id
  std::string name;      // identity's name
  std::string label;     // Thunderbird account's name
  bool operator==(const ThunderbirdAccount&) const = default;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // key: the configuration's "thunderbird" value (empty when absent).
  virtual Result<std::unique_ptr<BridgeSession>> connect(const std::string& key) = 0;
  virtual Result<std::unique_ptr<BridgeEvents>> connect_events() = 0;
  virtual Result<ThunderbirdAccount> find_account(const std::string& email) = 0;
};

class OAuth {
 public:
  virtual ~OAuth() = default;
  // "google" or "microsoft" for their consumer mail domains, else none.
  virtual std::optional<std::string> provider_for_email(const std::string& email) = 0;
  // name: "google", "microsoft", "test", or empty when the account has none.
  virtual Result<oauth::Provider> provider(const std::string& name) = 0;
  // Blocks until the browser comes back to the loopback listener, it gives up, or `stop` is
  // set ("The sign-in was cancelled.").
  virtual Result<oauth::Tokens> sign_in(const oauth::Provider& provider, const std::string& email,
                                        const Opener& open, const SignInStop& stop) = 0;
  // The new tokens carry the provider's new refresh token, or the one passed in. Past
  // `give_up_at` the request ends unanswered.
  virtual Result<oauth::Tokens> refresh(const oauth::Provider& provider,
                                        const std::string& refresh_token,
                                        const oauth::GiveUpAt& give_up_at) = 0;
};

// A message ready to go: the envelope and its complete formatted bytes (also what a copy to
// the Sent folder appends).
struct Outgoing {
  std::string from;
  std::vector<std::string> recipients;  // To, Cc and Bcc addresses
  std::string bytes;
};

class Smtp {
 public:
  virtual ~Smtp() = default;
  // "{host} refused the user name or password for sending. {reason}" on a refused login,
  // "Could not send through {host}: {reason}" otherwise.
  virtual Status send(const AccountConfig& config, const Login& login, const Outgoing& message) = 0;
  // "Could not reach {host} for sending." when the connection does not test fine.
  virtual Status check(const AccountConfig& config, const Login& login) = 0;
};

// The neighbours, handed to `Mail::open`. An absent one answers every call with a sentence
// saying it is not available.
struct Backends {
  std::shared_ptr<ImapConnector> imap;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<OAuth> oauth;
  std::shared_ptr<Smtp> smtp;
};

}  // namespace orlix_mail::service
