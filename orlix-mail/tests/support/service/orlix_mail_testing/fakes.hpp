// In-memory neighbours of the mail service, for faults a real server cannot be made to give
// on cue: a server shared by an account's sessions, scripted failures of each kind, and gates
// that hold a call so a test can act while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orlix_mail/service/backends.hpp"

namespace orlix_mail::service::fakes {

// Holds a call until opened; tells the test when a call has arrived.
class Gate {
 public:
  void close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Called by the held operation.
  void pass() {
    std::unique_lock l(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  // Waits until `n` calls have arrived in total.
  void wait_arrived(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return arrived_ >= n; });
  }
  int arrived() {
    std::lock_guard l(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int arrived_ = 0;
};

// What one account's server holds and what it has been asked, shared by its sessions.
struct Peer {
  std::mutex mu;
  std::map<std::string, std::map<std::uint32_t, std::string>> messages;  // folder -> uid -> raw
  std::vector<std::string> created;
  std::vector<std::string> appended;                    // "{folder}|seen={0,1}|draft={0,1}|{bytes}"
  std::vector<std::string> calls;                       // operation names in order
  std::map<std::string, std::deque<Failure>> failures;  // operation -> next failures
  std::map<std::string, std::shared_ptr<Gate>> gates;
  std::vector<std::string> capabilities{"IMAP4rev1", "IDLE"};
  std::map<std::string, std::string> roles;            // folder -> role in the listing
  std::map<std::string, service::FolderState> states;  // folder -> what its sync answers
  int connects = 0;
  int open_sessions = 0;
  int logouts = 0;
  std::vector<std::string> users;
  std::vector<Login> logins;
  struct ImapConnect {
    std::thread::id thread;
    std::string user;
    Login login;
  };
  std::vector<ImapConnect> imap_connects;
  std::vector<Login> smtp_logins;

  // (user, login) of the IMAP connections made on one thread, such as a test's own.
  std::vector<std::pair<std::string, Login>> connects_on(std::thread::id thread) {
    std::lock_guard l(mu);
    std::vector<std::pair<std::string, Login>> out;
    for (const auto& c : imap_connects)
      if (c.thread == thread) out.emplace_back(c.user, c.login);
    return out;
  }

  // Gives the server the raw bytes of the message at `uid` in `folder`.
  void hold(const std::string& folder, std::uint32_t uid, std::string raw) {
    std::lock_guard l(mu);
    messages[folder][uid] = std::move(raw);
  }

  // The scripted failure for `op`, if one is queued; records the call.
  std::optional<std::string> take(const std::string& op) {
    auto f = take_failure(op);
    if (!f) return std::nullopt;
    return std::move(f->message);
  }
  std::optional<Failure> take_failure(const std::string& op) {
    std::shared_ptr<Gate> gate;
    std::optional<Failure> out;
    {
      std::lock_guard l(mu);
      calls.push_back(op);
      if (auto g = gates.find(op); g != gates.end()) gate = g->second;
      auto it = failures.find(op);
      if (it != failures.end() && !it->second.empty()) {
        out = it->second.front();
        it->second.pop_front();
      }
    }
    if (gate) gate->pass();
    return out;
  }
  // The kind counts where the operation answers one (append, save_draft, send).
  void fail_next(const std::string& op, std::string sentence,
                 FailureKind kind = FailureKind::Refused) {
    std::lock_guard l(mu);
    failures[op].push_back(Failure{kind, std::move(sentence)});
  }
  std::shared_ptr<Gate> gate(const std::string& op) {
    std::lock_guard l(mu);
    auto& g = gates[op];
    if (!g) g = std::make_shared<Gate>();
    return g;
  }
  int count(const std::string& op) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& c : calls) n += c == op;
    return n;
  }
};

class ImapSessionFake final : public ImapSession {
 public:
  explicit ImapSessionFake(std::shared_ptr<Peer> s) : s_(std::move(s)) {}
  ~ImapSessionFake() override {
    std::lock_guard l(s_->mu);
    --s_->open_sessions;
  }
  std::vector<std::string> capabilities() const override {
    std::lock_guard l(s_->mu);
    return s_->capabilities;
  }
  Result<std::vector<service::ListedFolder>> folders() override {
    if (auto f = s_->take("folders")) return fail(*f);
    std::lock_guard l(s_->mu);
    std::vector<service::ListedFolder> out;
    for (const auto& [name, _] : s_->messages) {
      auto role = s_->roles.find(name);
      out.push_back(
          {name, name, role == s_->roles.end() ? std::nullopt : std::optional(role->second)});
    }
    return out;
  }
  Result<service::FolderState> sync_folder(const std::string& path, const Known& known,
                                           std::uint32_t, const std::string&,
                                           const std::optional<std::string>&) override {
    if (auto f = s_->take("sync_folder")) return fail(*f);
    std::lock_guard l(s_->mu);
    service::FolderState state = s_->states[path];
    std::erase_if(state.messages,
                  [&](const service::NewMessage& m) { return known.contains(m.uid); });
    return state;
  }
  Result<std::string> fetch(const std::string& path, std::uint32_t uid) override {
    if (auto f = s_->take("fetch")) return fail(*f);
    std::lock_guard l(s_->mu);
    auto folder = s_->messages.find(path);
    if (folder == s_->messages.end() || !folder->second.contains(uid))
      return fail("The server no longer has this message.");
    return folder->second.at(uid);
  }
  Checked store_checked(const std::string&, const Uids&, const Flags&,
                        const RemoteFlags&) override {
    if (auto f = s_->take("store")) return fail_with(Failure{FailureKind::Refused, *f});
    return {};
  }
  Result<CopyUids, Failure> move_checked(const std::string&, const Uids&, const std::string&,
                                         bool) override {
    if (auto f = s_->take("move")) return fail_with(Failure{FailureKind::Refused, *f});
    return CopyUids{};
  }
  Checked append(const std::string& path, const std::string& bytes, bool seen,
                 bool draft) override {
    if (auto f = s_->take_failure("append")) return fail_with(std::move(*f));
    std::lock_guard l(s_->mu);
    s_->appended.push_back(path + "|seen=" + (seen ? "1" : "0") + "|draft=" + (draft ? "1" : "0") +
                           "|" + bytes);
    return {};
  }
  // Held and appended messages of the folder whose header names the Message-ID; an appended
  // one answers 100000 + its place among the appended.
  Result<Uids, Failure> uids_with_message_id(const std::string& path,
                                             const std::string& message_id) override {
    if (auto f = s_->take_failure("search")) return fail_with(std::move(*f));
    std::lock_guard l(s_->mu);
    const std::string header = "Message-ID: " + message_id + "\r\n";
    Uids out;
    if (auto folder = s_->messages.find(path); folder != s_->messages.end())
      for (const auto& [uid, raw] : folder->second)
        if (raw.find(header) != std::string::npos) out.push_back(uid);
    for (std::size_t i = 0; i < s_->appended.size(); ++i)
      if (s_->appended[i].starts_with(path + "|") &&
          s_->appended[i].find(header) != std::string::npos)
        out.push_back(static_cast<std::uint32_t>(100000 + i));
    return out;
  }
  // A folder's SELECT answers the UIDVALIDITY of its scripted state.
  Result<std::optional<std::uint32_t>, Failure> selected_uidvalidity(
      const std::string& path) override {
    std::lock_guard l(s_->mu);
    auto it = s_->states.find(path);
    if (it == s_->states.end()) return std::optional<std::uint32_t>{};
    return it->second.uidvalidity;
  }
  Status delete_messages(const std::string& path, const Uids& uids) override {
    if (auto f = s_->take("delete")) return fail(*f);
    std::lock_guard l(s_->mu);
    for (auto u : uids) s_->messages[path].erase(u);
    return ok();
  }
  Result<bool> idle(const std::string&, std::uint32_t, const std::atomic<bool>&) override {
    if (auto f = s_->take("idle")) return fail(*f);
    return false;
  }
  Status noop() override {
    if (auto f = s_->take("noop")) return fail(*f);
    return ok();
  }
  Status create(const std::string& path) override {
    if (auto f = s_->take("create")) return fail(*f);
    std::lock_guard l(s_->mu);
    s_->created.push_back(path);
    return ok();
  }
  void logout() override {
    (void)s_->take("logout");
    std::lock_guard l(s_->mu);
    ++s_->logouts;
  }

 private:
  std::shared_ptr<Peer> s_;
};

// Connects every account to the one fake server given (tests use one account per server).
class ImapConnectorFake final : public ImapConnector {
 public:
  explicit ImapConnectorFake(std::shared_ptr<Peer> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<ImapSession>> connect(const ::orlix_mail::Server& server,
                                               const std::string& user,
                                               const Login& login) override {
    (void)server;
    {
      std::lock_guard l(s_->mu);
      ++s_->connects;
      s_->users.push_back(user);
      s_->logins.push_back(login);
      s_->imap_connects.push_back({std::this_thread::get_id(), user, login});
    }
    if (auto f = s_->take("connect")) return fail(*f);
    std::lock_guard l(s_->mu);
    ++s_->open_sessions;
    return std::unique_ptr<ImapSession>(std::make_unique<ImapSessionFake>(s_));
  }

 private:
  std::shared_ptr<fakes::Peer> s_;
};

class BridgeSessionFake final : public BridgeSession {
 public:
  explicit BridgeSessionFake(std::shared_ptr<fakes::Peer> s) : s_(std::move(s)) {}
  Result<std::vector<service::ListedFolder>> folders() override {
    if (auto f = s_->take("folders")) return fail(*f);
    return std::vector<service::ListedFolder>{};
  }
  Result<service::FolderState> sync_folder(const std::string&, const Known&, std::uint32_t,
                                           const std::string&) override {
    if (auto f = s_->take("sync_folder")) return fail(*f);
    return service::FolderState{};
  }
  Result<std::string> fetch(const std::string&, std::uint32_t uid) override {
    if (auto f = s_->take("fetch")) return fail(*f);
    return "bridge message " + std::to_string(uid);
  }
  Checked store_checked(const std::string&, const Uids&, const Flags&) override {
    if (auto f = s_->take("store")) return fail_with(Failure{FailureKind::Temporary, *f});
    return {};
  }
  Checked move_checked(const std::string&, const Uids&, const std::string&) override {
    if (auto f = s_->take("move")) return fail_with(Failure{FailureKind::Temporary, *f});
    return {};
  }
  Status delete_messages(const Uids&) override {
    if (auto f = s_->take("delete")) return fail(*f);
    return ok();
  }
  Checked save_draft(const std::string& identity, const Draft&,
                     const std::vector<smtp::Part>& parts) override {
    if (auto f = s_->take_failure("save_draft:" + identity + ":" + std::to_string(parts.size())))
      return fail_with(std::move(*f));
    return {};
  }
  Checked send(const std::string& identity, const Draft&, const std::vector<smtp::Part>&,
               std::optional<std::uint32_t> answered) override {
    if (auto f = s_->take_failure("send:" + identity + ":" +
                                  (answered ? std::to_string(*answered) : std::string("none"))))
      return fail_with(std::move(*f));
    return {};
  }
  bool take_change_seen() override { return change_seen_.exchange(false); }

  // Set by a test (through the server) to say an event arrived during the last call.
  std::atomic<bool> change_seen_{false};

 private:
  std::shared_ptr<fakes::Peer> s_;
};

class BridgeFake final : public Bridge {
 public:
  explicit BridgeFake(std::shared_ptr<fakes::Peer> s) : s_(std::move(s)) {}
  Result<std::unique_ptr<BridgeSession>> connect(const std::string& key) override {
    {
      std::lock_guard l(s_->mu);
      ++s_->connects;
      s_->users.push_back(key);
    }
    if (auto f = s_->take("connect")) return fail(*f);
    auto session = std::make_unique<BridgeSessionFake>(s_);
    last = session.get();
    if (change_seen_after_connect) session->change_seen_ = true;
    return std::unique_ptr<BridgeSession>(std::move(session));
  }
  Result<std::unique_ptr<BridgeEvents>> connect_events() override {
    return fail("Thunderbird is not running with the OrlixMail add-on.");
  }
  Result<ThunderbirdAccount> find_account(const std::string& email) override {
    if (auto f = s_->take("find_account")) return fail(*f);
    std::lock_guard l(s_->mu);
    if (found) return *found;
    return fail("Thunderbird has no account for " + email + ". It has no accounts that send mail.");
  }
  // What find_account answers; none: Thunderbird has no such account.
  std::optional<ThunderbirdAccount> found;
  std::atomic<BridgeSessionFake*> last{nullptr};
  std::atomic<bool> change_seen_after_connect{false};

 private:
  std::shared_ptr<fakes::Peer> s_;
};

class OAuthFake final : public OAuth {
 public:
  std::optional<std::string> provider_for_email(const std::string&) override {
    std::lock_guard l(mu);
    return guessed;
  }
  Result<oauth::Provider> provider(const std::string& name) override {
    if (name != "test") return fail("OrlixMail cannot sign in to " + name + " yet.");
    oauth::Provider p;
    p.name = "test";
    p.label = "Test";
    p.imap = {"imap.signin.test", 993, "tls"};
    p.smtp = {"smtp.signin.test", 587, "starttls"};
    return p;
  }
  // Hands the opener the provider's page, then answers the next scripted sign-in; a stop set
  // by the opener cancels it, as the listener would.
  Result<oauth::Tokens> sign_in(const oauth::Provider& p, const std::string& email,
                                const Opener& open, const SignInStop& stop) override {
    if (open) ORLIX_TRY(open("https://signin.test/authorize?login_hint=" + email));
    if (stop && stop->load()) return fail("The sign-in was cancelled.");
    std::lock_guard l(mu);
    signed_in.push_back(p.name + ":" + email);
    if (sign_ins.empty()) return fail("The sign-in was cancelled.");
    auto a = sign_ins.front();
    sign_ins.pop_front();
    return a;
  }
  Result<oauth::Tokens> refresh(const oauth::Provider&, const std::string& token,
                                const oauth::GiveUpAt&) override {
    if (gate) gate->pass();
    std::lock_guard l(mu);
    used.push_back(token);
    if (!answers.empty()) {
      auto a = answers.front();
      answers.pop_front();
      return a;
    }
    return fail("The test provider signed you out.");
  }

  std::mutex mu;
  std::vector<std::string> used;  // refresh tokens passed in, in order
  std::deque<Result<oauth::Tokens>> answers;
  std::shared_ptr<Gate> gate;
  std::optional<std::string> guessed;  // what provider_for_email answers for any address
  std::deque<Result<oauth::Tokens>> sign_ins;
  std::vector<std::string> signed_in;  // "{provider}:{email}" of each sign-in
};

// SMTP through the scripted server: "smtp_check" and "smtp_send" failures, and the logins
// each was given.
class SmtpFake final : public Smtp {
 public:
  explicit SmtpFake(std::shared_ptr<Peer> s) : s_(std::move(s)) {}
  Status send(const AccountConfig&, const Login& login, const Outgoing&) override {
    record(login);
    if (auto f = s_->take("smtp_send")) return fail(*f);
    return ok();
  }
  Status check(const AccountConfig&, const Login& login) override {
    record(login);
    if (auto f = s_->take("smtp_check")) return fail(*f);
    return ok();
  }

 private:
  void record(const Login& login) {
    std::lock_guard l(s_->mu);
    s_->smtp_logins.push_back(login);
  }
  std::shared_ptr<Peer> s_;
};

// A keyring backend with scripted outcomes per operation.
// An IMAP account of Ann's at a server these fakes stand in for; no server is reached by name.
inline AccountConfig imap_account() {
  AccountConfig c;
  c.email = "ann@example.org";
  c.backend = "imap";
  c.imap = {"imap.example.org", 993, "tls"};
  return c;
}

}  // namespace orlix_mail::service::fakes
