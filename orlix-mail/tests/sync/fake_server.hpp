// A scripted IMAP session and bridge event stream for the sync, flush and watcher tests: each
// call is recorded as one line, and outcomes are queued per operation.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orlix_mail/service/backends.hpp"
#include "orlix_mail/store.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/sync.hpp"

namespace orlix_mail::service::testing {

struct TempStore {
  static std::shared_ptr<SharedStore> open_in(const std::filesystem::path& dir) {
    auto opened = store::Store::open((dir / "mail.sqlite3").string());
    if (!opened) std::abort();
    return std::make_shared<SharedStore>(std::move(*opened));
  }
  template <class F>
  auto with(F&& f) {
    auto r = store->with(std::forward<F>(f));
    if (!r) std::abort();
    return r;
  }
  // For a step whose value the test does not need.
  template <class F>
  void exec(F&& f) {
    auto r = store->with(std::forward<F>(f));
    if (!r) std::abort();
  }
  orlix_test::TempDir tmp{"orlix-sync"};  // removed last, once the store is closed
  std::filesystem::path dir = tmp.path;
  std::shared_ptr<SharedStore> store = open_in(dir);
  // Account "a1"'s way to the store; its writes need the account row.
  AccountStore account{store, "a1"};
};

class FakeImap final : public ImapSession {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> caps{"IMAP4rev1", "IDLE"};
  std::vector<service::ListedFolder> listing;
  std::optional<std::string> folders_fail;
  std::map<std::string, service::FolderState> states;  // path -> answer
  std::map<std::string, std::string> sync_fail;        // path -> sentence
  std::deque<std::optional<Failure>> store_outcomes;   // none: success
  std::deque<std::optional<Failure>> move_outcomes;
  std::deque<CopyUids> copy_uids;  // what successful moves answer in turn; then nothing told
  std::map<std::string, std::uint32_t> uidvalidities;  // path -> SELECT's; none when absent
  std::vector<std::string> uidvalidity_asked;          // paths, apart from `calls`
  std::optional<Failure> uidvalidity_fail;             // every SELECT fails with it
  std::map<std::pair<std::string, std::string>, Uids> with_message_id;  // (path, Message-ID)
  std::function<void()> during_store;
  std::function<void()> during_move;  // runs once the move is done, before its answer
  std::deque<Result<bool>> idles;
  std::function<void()> idles_done;  // called when the scripted idles run out
  int logouts = 0;
  std::function<void()> on_logout;  // for tests that outlive the session

  std::vector<std::string> capabilities() const override { return caps; }
  Result<std::vector<service::ListedFolder>> folders() override {
    calls.push_back("folders");
    if (folders_fail) return fail(*folders_fail);
    return listing;
  }
  Result<service::FolderState> sync_folder(const std::string& path, const Known& known,
                                           std::uint32_t window, const std::string&,
                                           const std::optional<std::string>&) override {
    calls.push_back(fmt::format("sync {} known={} window={}", path, known.size(), window));
    if (auto f = sync_fail.find(path); f != sync_fail.end()) return fail(f->second);
    service::FolderState s = states[path];
    // Like the server: only window messages not known come back as new.
    std::erase_if(s.messages, [&](const service::NewMessage& m) { return known.contains(m.uid); });
    return s;
  }
  Result<std::string> fetch(const std::string&, std::uint32_t) override { return fail("unused"); }
  Checked store_checked(const std::string& path, const Uids& uids, const Flags& patch,
                        const RemoteFlags&) override {
    calls.push_back(fmt::format("store {} {} seen={} flagged={}", path, fmt::join(uids, ","),
                                patch.seen ? (*patch.seen ? "1" : "0") : "-",
                                patch.flagged ? (*patch.flagged ? "1" : "0") : "-"));
    if (during_store) during_store();
    return next(store_outcomes);
  }
  Result<CopyUids, Failure> move_checked(const std::string& from, const Uids& uids,
                                         const std::string& to, bool careful) override {
    calls.push_back(
        fmt::format("move {} {} {} careful={}", from, fmt::join(uids, ","), to, careful));
    if (during_move) std::exchange(during_move, nullptr)();
    ORLIX_TRY(next(move_outcomes));
    if (copy_uids.empty()) return CopyUids{};
    CopyUids told = copy_uids.front();
    copy_uids.pop_front();
    return told;
  }
  Checked append(const std::string&, const std::string&, bool, bool) override { return {}; }
  Status delete_messages(const std::string&, const Uids&) override { return ok(); }
  Result<bool> idle(const std::string& path, std::uint32_t seconds,
                    const std::atomic<bool>&) override {
    calls.push_back(fmt::format("idle {} {}", path, seconds));
    if (idles.empty()) {
      if (idles_done) idles_done();
      return fail("The connection to the server broke.");
    }
    auto r = idles.front();
    idles.pop_front();
    return r;
  }
  Result<std::optional<std::uint32_t>, Failure> uidvalidity(const std::string& path) override {
    uidvalidity_asked.push_back(path);
    if (uidvalidity_fail) return fail_with(*uidvalidity_fail);
    auto it = uidvalidities.find(path);
    if (it == uidvalidities.end()) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(it->second);
  }
  // The SELECT before a command of kept UIDs: answered as `uidvalidities` says, and not counted
  // among the questions of `uidvalidity_asked`.
  Result<std::optional<std::uint32_t>, Failure> selected_uidvalidity(
      const std::string& path) override {
    if (uidvalidity_fail) return fail_with(*uidvalidity_fail);
    auto it = uidvalidities.find(path);
    if (it == uidvalidities.end()) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(it->second);
  }
  Result<Uids, Failure> uids_with_message_id(const std::string& path,
                                             const std::string& message_id) override {
    auto it = with_message_id.find({path, message_id});
    if (it == with_message_id.end()) return Uids{};
    return it->second;
  }
  Status noop() override { return ok(); }
  Status create(const std::string&) override { return ok(); }
  void logout() override {
    ++logouts;
    if (on_logout) on_logout();
  }

 private:
  static Checked next(std::deque<std::optional<Failure>>& q) {
    if (q.empty()) return {};
    auto f = q.front();
    q.pop_front();
    if (f) return fail_with(*f);
    return {};
  }
};

class FakeEvents final : public BridgeEvents {
 public:
  explicit FakeEvents(std::deque<Result<std::optional<json::Value>>> script,
                      std::vector<std::string>* calls)
      : script_(std::move(script)), calls_(calls) {}
  Result<std::optional<json::Value>> next_event(std::uint32_t seconds) override {
    calls_->push_back(fmt::format("event {}", seconds));
    if (script_.empty()) return fail("Thunderbird closed the connection.");
    auto r = script_.front();
    script_.pop_front();
    return r;
  }

 private:
  std::deque<Result<std::optional<json::Value>>> script_;
  std::vector<std::string>* calls_;
};

inline RemoteFlags flags(bool seen, bool flagged = false, std::vector<std::string> labels = {}) {
  RemoteFlags f;
  f.seen = seen;
  f.flagged = flagged;
  f.labels = std::move(labels);
  return f;
}

inline service::NewMessage message(std::uint32_t uid, const std::string& subject) {
  service::NewMessage m;
  m.uid = uid;
  m.size = 100;
  m.summary.subject = subject;
  m.summary.date = uid;
  return m;
}

}  // namespace orlix_mail::service::testing
