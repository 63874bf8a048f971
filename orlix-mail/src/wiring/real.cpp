// Adapters from the service's neighbour interfaces to the modules that speak to servers.
#include "orlix_mail/wiring.hpp"

#include <atomic>

#include "orlix_mail/bridge.hpp"
#include "orlix_mail/net.hpp"
#include "orlix_mail/oauth.hpp"
#include "orlix_mail/remote.hpp"
#include "orlix_mail/smtp.hpp"

namespace orlix_mail::service {
namespace {

// Puts the IMAP, Thunderbird, OAuth and SMTP modules behind the interfaces the service calls.
// real_backends at the end builds one object per interface; the IMAP and bridge ones act as
// factories, whose connect calls return sessions that own their connection object. Most methods
// pass their arguments straight on, and the rest convert types, turn errors into text or add the
// options, timings and TLS settings held since construction. IMAP and SMTP share one TlsContexts
// object through shared pointers.
class RemoteSession final : public ImapSession {
 public:
  explicit RemoteSession(remote::Remote r) : r_(std::move(r)) {}

  // Copies the names into a vector of the caller's own, so the result does not depend on this
  // session staying alive.
  std::vector<std::string> capabilities() const override {
    return {r_.capabilities().begin(), r_.capabilities().end()};
  }
  Result<std::vector<ListedFolder>> folders() override { return r_.folders(); }
  Result<FolderState> sync_folder(const std::string& path, const Known& known, std::uint32_t window,
                                  const std::string& account,
                                  const std::optional<std::string>& next) override {
    // The view points into the caller's string, which is valid for the length of this call. An
    // absent value stays absent and does not become an empty string.
    return r_.sync_folder(path, known, window, account,
                          next ? std::optional<std::string_view>(*next) : std::nullopt);
  }
  Result<std::string> fetch(const std::string& path, std::uint32_t uid) override {
    return r_.fetch(path, uid);
  }
  Checked store_checked(const std::string& path, const Uids& uids, const Flags& patch,
                        const RemoteFlags& before) override {
    return r_.store_checked(path, uids, patch, before);
  }
  Result<CopyUids, Failure> move_checked(const std::string& from, const Uids& uids,
                                         const std::string& to, bool careful) override {
    return r_.move_checked(from, uids, to, careful);
  }
  Result<std::optional<std::uint32_t>, Failure> uidvalidity(const std::string& path) override {
    return r_.uidvalidity(path);
  }
  Result<bool, Failure> listed(const std::string& path) override { return r_.listed(path); }
  Result<Uids, Failure> uids_with_message_id(const std::string& path,
                                             const std::string& message_id) override {
    return r_.uids_with_message_id(path, message_id);
  }
  Checked append(const std::string& path, const std::string& bytes, bool seen,
                 bool draft) override {
    return r_.append(path, bytes, seen, draft);
  }
  Status delete_messages(const std::string& path, const Uids& uids) override {
    return r_.delete_messages(path, uids);
  }
  Result<bool> idle(const std::string& path, std::uint32_t seconds,
                    const std::atomic<bool>& stop) override {
    // The flag goes on by reference, not as a copy, so a change made by another thread during the
    // wait can be seen. The caller must keep it alive until idle returns.
    return r_.idle(path, std::chrono::seconds(seconds), stop);
  }
  Status noop() override {
    // The error here is not yet the text a Status is built from, so remote::friendly turns it into
    // a sentence first. The methods that return Failure or Checked pass their result on
    // unconverted, leaving the caller to tell the cases apart.
    auto r = r_.noop();
    if (!r) return fail(remote::friendly(r.error()));
    return {};
  }
  Status create(const std::string& path) override {
    auto r = r_.create(path);
    if (!r) return fail(remote::friendly(r.error()));
    return {};
  }
  Result<std::string> personal_prefix() override { return r_.personal_prefix(); }
  // Gives the connection object away as an rvalue, so logout has to be the last call on a session;
  // after it the session is only good for destruction.
  void logout() override { remote::Remote::logout(std::move(r_)); }

 private:
  remote::Remote r_;
};

// Opens IMAP sessions that share one set of TLS settings. The options are held by value, so the
// connector does not depend on the caller's copy.
class RemoteConnector final : public ImapConnector {
 public:
  RemoteConnector(RealOptions o, std::shared_ptr<net::TlsContexts> tls)
      : o_(std::move(o)), tls_(std::move(tls)) {}
  Result<std::unique_ptr<ImapSession>> connect(const Server& server, const std::string& user,
                                               const Login& login) override {
    // A null flag means this connection has no closing signal to watch.
    return connect(server, user, login, nullptr);
  }
  Result<std::unique_ptr<ImapSession>> connect(
      const Server& server, const std::string& user, const Login& login,
      std::shared_ptr<const std::atomic<bool>> closing) override {
    remote::Options opts;
    opts.extra_ca_file = o_.extra_ca_file;
    opts.tls_contexts = tls_;
    // Shared ownership keeps the flag alive for the connection even if the caller drops its own
    // pointer first.
    opts.closing = std::move(closing);
    ORLIX_TRY_ASSIGN(auto r, remote::Remote::connect(server, user, login, opts));
    // Converted to the interface pointer by name, since Result holds a pointer to ImapSession and
    // not to the concrete class.
    return std::unique_ptr<ImapSession>(std::make_unique<RemoteSession>(std::move(r)));
  }

 private:
  RealOptions o_;
  std::shared_ptr<net::TlsContexts> tls_;
};

// The Thunderbird counterpart of RemoteSession. Folders are named by a folder id here instead of
// an IMAP path, and there is no logout: the connection object goes with the session.
class ThunderbirdSession final : public BridgeSession {
 public:
  explicit ThunderbirdSession(bridge::BridgeRemote r) : r_(std::move(r)) {}

  Result<std::vector<ListedFolder>> folders() override { return r_.folders(); }
  Result<FolderState> sync_folder(const std::string& folder_id, const Known& known,
                                  std::uint32_t window, const std::string& account) override {
    return r_.sync_folder(folder_id, known, window, account);
  }
  Result<std::string> fetch(const std::string& folder_id, std::uint32_t uid) override {
    return r_.fetch(folder_id, uid);
  }
  // Unlike the IMAP version this takes no earlier flags, so the caller cannot pass on what it
  // believed the flags to be.
  Checked store_checked(const std::string& folder_id, const Uids& uids,
                        const Flags& patch) override {
    return r_.store_checked(folder_id, uids, patch);
  }
  // Reports only the outcome and no new UIDs, where the IMAP move returns a CopyUids. A caller
  // that needs to find the moved messages must do so another way.
  Checked move_checked(const std::string& folder_id, const Uids& uids,
                       const std::string& to) override {
    return r_.move_checked(folder_id, uids, to);
  }
  // Takes UIDs without a folder id, unlike the other calls that act on messages.
  Status delete_messages(const Uids& uids) override { return r_.delete_messages(uids); }
  Checked save_draft(const std::string& identity, const Draft& draft,
                     const std::vector<smtp::Part>& parts) override {
    return r_.save_draft(identity, draft, parts);
  }
  Checked send(const std::string& identity, const Draft& draft,
               const std::vector<smtp::Part>& parts,
               std::optional<std::uint32_t> answered) override {
    return r_.send(identity, draft, parts, answered);
  }
  bool take_change_seen() override { return r_.take_change_seen(); }
  std::optional<std::uint32_t> session() const override { return r_.session(); }
  Result<std::vector<std::pair<std::uint32_t, std::string>>> message_ids(
      const std::string& folder_id, std::uint32_t window) override {
    return r_.message_ids(folder_id, window);
  }
  std::optional<std::int64_t> message_count(const std::string& folder_id) override {
    return r_.message_count(folder_id);
  }

 private:
  bridge::BridgeRemote r_;
};

// Owns a Bridge of its own, apart from the BridgeRemote in a ThunderbirdSession, so waiting for an
// event does not occupy a session's object.
class ThunderbirdEvents final : public BridgeEvents {
 public:
  explicit ThunderbirdEvents(bridge::Bridge b) : b_(std::move(b)) {}
  Result<std::optional<json::Value>> next_event(std::uint32_t seconds) override {
    return b_.next_event(std::chrono::seconds(seconds));
  }

 private:
  bridge::Bridge b_;
};

// The same timing goes into sessions, event connections and account lookups. It is copied at
// construction, so the reference passed in need not outlive the call.
class RealBridge final : public Bridge {
 public:
  explicit RealBridge(const bridge::Timing& timing) : timing_(timing) {}
  Result<std::unique_ptr<BridgeSession>> connect(const std::string& key) override {
    ORLIX_TRY_ASSIGN(auto r, bridge::BridgeRemote::connect(key, timing_));
    return std::unique_ptr<BridgeSession>(std::make_unique<ThunderbirdSession>(std::move(r)));
  }
  Result<std::unique_ptr<BridgeEvents>> connect_events() override {
    ORLIX_TRY_ASSIGN(auto b, bridge::Bridge::connect(timing_));
    return std::unique_ptr<BridgeEvents>(std::make_unique<ThunderbirdEvents>(std::move(b)));
  }
  Result<ThunderbirdAccount> find_account(const std::string& email) override {
    ORLIX_TRY_ASSIGN(auto a, bridge::find_account(email, timing_));
    // Filled by position, so the order must match the fields of ThunderbirdAccount: account,
    // identity, name, label. Swapping two of the same type would still compile.
    return ThunderbirdAccount{std::move(a.account), std::move(a.identity), std::move(a.name),
                              std::move(a.label)};
  }

 private:
  bridge::Timing timing_;
};

// Adds the stored timing to sign-in and refresh, the two calls that take one; the provider lookups
// need none. Tokens are returned to the caller and not kept here.
class RealOAuth final : public OAuth {
 public:
  explicit RealOAuth(const oauth::Timing& timing) : timing_(timing) {}
  std::optional<std::string> provider_for_email(const std::string& email) override {
    return oauth::provider_for_email(email);
  }
  Result<oauth::Provider> provider(const std::string& name) override {
    return oauth::provider(name);
  }
  Result<oauth::Tokens> sign_in(const oauth::Provider& provider, const std::string& email,
                                const Opener& open, const SignInStop& stop) override {
    return oauth::sign_in(provider, email, open, timing_, stop);
  }
  Result<oauth::Tokens> refresh(const oauth::Provider& provider, const std::string& refresh_token,
                                const oauth::GiveUpAt& give_up_at) override {
    return oauth::refresh(provider, refresh_token, timing_, give_up_at);
  }

 private:
  oauth::Timing timing_;
};

class RealSmtp final : public Smtp {
 public:
  RealSmtp(RealOptions o, std::shared_ptr<net::TlsContexts> tls)
      : o_(std::move(o)), tls_(std::move(tls)) {}
  Status send(const AccountConfig& config, const Login& login, const Outgoing& message) override {
    smtp::Built built;
    built.bytes = message.bytes;
    // The envelope comes from the sender and recipients given with the message, not from headers
    // in its bytes. A recipient missing from the headers, as with Bcc, can therefore still be
    // addressed.
    built.envelope = {message.from, message.recipients};
    return smtp::send(config, login, built, smtp::Trust{o_.extra_ca_file, tls_});
  }
  Status check(const AccountConfig& config, const Login& login) override {
    // Uses the same CA file and TLS settings as send, so an account is checked under the trust its
    // mail will be sent with.
    return smtp::check(config, login, smtp::Trust{o_.extra_ca_file, tls_});
  }

 private:
  RealOptions o_;
  std::shared_ptr<net::TlsContexts> tls_;
};

}  // namespace

// The references are only read during this call: each adapter keeps its own copy of the options or
// timing it needs.
Backends real_backends(const RealOptions& options, const oauth::Timing& oauth,
                       const bridge::Timing& bridge) {
  Backends b;
  // One set of TLS settings for every IMAP and SMTP connection of the service: the worker's,
  // the watchers', the sends' and the account checks'.
  auto tls = std::make_shared<net::TlsContexts>();
  // The connector and the SMTP adapter below each hold a share of tls, which keeps it alive after
  // this function returns and for as long as either remains.
  b.imap = std::make_shared<RemoteConnector>(options, tls);
  b.oauth = std::make_shared<RealOAuth>(oauth);
  b.smtp = std::make_shared<RealSmtp>(options, tls);
  b.bridge = std::make_shared<RealBridge>(bridge);
  return b;
}

}  // namespace orlix_mail::service
