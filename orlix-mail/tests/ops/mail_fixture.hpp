// The mail service on a real store file in a temporary folder, with scripted neighbours and
// account steps that stand in for a server's sync and flush.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orlix_mail/service.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/fakes.hpp"
#include "orlix_mail_testing/running.hpp"
#include "orlix_testing/temp_dir.hpp"
#include "service/core.hpp"

namespace orlix_mail::ops_testing {

using namespace orlix_mail::service;
using namespace std::chrono_literals;

using orlix_mail::testing_support::eventually;

// The sync and flush of an account as its server would leave the store. By default the flush
// only counts. With `take_moves` it hands out the queued moves (so they are being sent) and
// waits at `flush_gate`; with `carry_moves` as well, each moved message then leaves its folder
// and reappears in the destination under a new UID, at once or, with `arrive_on_sync`, at the
// next sync of that folder.
class ServerSteps final : public Steps {
 public:
  Status sync_account(Link&, AccountWork& a, const std::optional<std::string>& folder) override {
    {
      std::lock_guard l(mu);
      synced.push_back(folder.value_or("*"));
      if (auto& failures = sync_failures[a.id]; !failures.empty()) {
        auto f = std::move(failures.front());
        failures.erase(failures.begin());
        return fail(std::move(f));
      }
    }
    if (!folder) return ok();
    std::vector<Arrival> now;
    {
      std::lock_guard l(mu);
      auto it = waiting.find(*folder);
      if (it == waiting.end()) return ok();
      now = std::move(it->second);
      waiting.erase(it);
    }
    for (const auto& arrival : now) ORLIX_TRY(place(a, arrival));
    return ok();
  }
  Result<bool> sync_one(Link&, AccountWork&, const store::FolderRow&) override { return false; }
  Result<Flushed> flush(Link&, AccountWork& a) override {
    ++flushes;
    if (!take_moves) return Flushed{};
    ORLIX_TRY_ASSIGN(auto moves, a.store.read([&](store::Store& s) { return s.take_moves(a.id); }));
    flush_gate->pass();
    if (!carry_moves) return Flushed{};
    for (const auto& m : moves) {
      Arrival arrival;
      ORLIX_TRY(a.store.write([&](store::Store& s) -> Status {
        ORLIX_TRY_ASSIGN(auto summary, s.summary(store::message_id(a.id, m.folder, m.uid)));
        ORLIX_TRY_ASSIGN(auto dest, s.folder_by_path(a.id, m.dest));
        ORLIX_TRY(s.delete_messages(m.folder, {m.uid}));
        if (!summary || !dest) return ok();
        arrival = {dest->id, next_uid++, std::move(*summary)};
        return ok();
      }));
      if (arrival.folder == 0) continue;
      if (arrive_on_sync) {
        std::lock_guard l(mu);
        waiting[m.dest].push_back(std::move(arrival));
      } else {
        ORLIX_TRY(place(a, arrival));
      }
    }
    return Flushed{};
  }
  void watch_inbox(AccountWork, util::Sender<Job>, std::shared_ptr<std::atomic<bool>>) override {}
  void watch_thunderbird(AccountWork, util::Sender<Job>,
                         std::shared_ptr<std::atomic<bool>>) override {}

  std::vector<std::string> synced_folders() {
    std::lock_guard l(mu);
    return synced;
  }
  // The account's next syncs fail with these sentences, one each.
  void fail_syncs(const std::string& account, std::vector<std::string> sentences) {
    std::lock_guard l(mu);
    sync_failures[account] = std::move(sentences);
  }

  std::atomic<int> flushes{0};
  std::atomic<bool> take_moves{false};
  std::atomic<bool> carry_moves{false};
  std::atomic<bool> arrive_on_sync{false};
  std::atomic<std::uint32_t> next_uid{100};
  std::shared_ptr<service::fakes::Gate> flush_gate = std::make_shared<service::fakes::Gate>();

 private:
  struct Arrival {
    std::int64_t folder = 0;
    std::uint32_t uid = 0;
    Summary summary;
  };
  Status place(AccountWork& a, const Arrival& arrival) {
    Summary copy = arrival.summary;
    copy.id = store::message_id(a.id, arrival.folder, arrival.uid);
    auto w = a.store.write(
        [&](store::Store& s) { return s.put_message(arrival.folder, arrival.uid, copy, 10); });
    if (!w) return fail(w.error());
    return ok();
  }

  std::mutex mu;
  std::vector<std::string> synced;  // folder paths, "*" for the whole account
  std::map<std::string, std::vector<std::string>> sync_failures;  // by account
  std::map<std::string, std::vector<Arrival>> waiting;
};

class MailOps : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.backends.imap = std::make_shared<service::fakes::ImapConnectorFake>(peer);
    o.backends.bridge = bridge;
    o.backends.oauth = oauth;
    o.backends.smtp = std::make_shared<service::fakes::SmtpFake>(peer);
    o.keyring = keyring;
    o.steps = steps;
    o.timing = timing;
    auto m = Mail::open(data_folder.value_or(dir.path), testing_support::Announced::recorder(seen),
                        std::move(o));
    ASSERT_TRUE(m) << m.error();
    mail = *m;
  }
  static AccountConfig password_account(const std::string& email) {
    AccountConfig c;
    c.email = email;
    c.backend = "imap";
    c.imap = {"imap.x.org", 993, "tls"};
    c.smtp = {"smtp.x.org", 465, "tls"};
    c.password = "pw";
    return c;
  }
  std::string add(const std::string& email) {
    auto id = mail->add_account(password_account(email), nullptr);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  template <class F>
  auto in_store(F f) {
    return mail->core().store->with(f);
  }
  // Waits until the account's worker has run what is queued (its first sync included).
  void settle(const std::string& id) {
    auto done = testing_support::run_queued(*mail, id);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> taken_events() { return seen->take(); }
  // The events that name moved or changed messages, taken.
  std::vector<std::string> id_events() {
    std::vector<std::string> out;
    for (auto& e : taken_events())
      if (e.starts_with("{\"ids\"")) out.push_back(std::move(e));
    return out;
  }
  // The store write `n` (from 1) that the calling thread makes from now on fails, as on a
  // failing disk; the worker's writes go through. Until writes_go_through().
  void fail_my_write(int n) {
    const auto self = std::this_thread::get_id();
    auto written = std::make_shared<int>(0);
    (void)in_store([&](store::Store& s) {
      s.check_writes_for_test(
          [self, written, n] { return std::this_thread::get_id() != self || ++*written != n; });
    });
  }
  void writes_go_through() {
    (void)in_store([](store::Store& s) { s.check_writes_for_test(nullptr); });
  }
  std::int64_t folder(const std::string& account, const std::string& path,
                      std::optional<std::string> role = std::nullopt) {
    auto row = in_store([&](store::Store& s) { return s.put_folder(account, path, path, role); });
    EXPECT_TRUE(row) << row.error();
    return row ? *row : 0;
  }
  // Stores a message in a new or known folder of the account; answers its identifier.
  std::string put(const std::string& account, const std::string& path, std::uint32_t uid,
                  std::optional<std::string> role = std::nullopt) {
    Summary m;
    m.account = account;
    m.subject = "s";
    m.date = 1000 + uid;
    m.message_id = "<m" + std::to_string(uid) + "@x>";
    return put(account, path, uid, role, m);
  }
  std::string put(const std::string& account, const std::string& path, std::uint32_t uid,
                  std::optional<std::string> role, Summary m) {
    return testing_support::put_message(*mail, account, path, uid, role, std::move(m));
  }
  std::string secret_of(const std::string& id) {
    auto s = mail->core().keys->secrets().get(id);
    if (!s) return "error: " + s.error();
    return s->value_or("none");
  }
  std::size_t stored_accounts() {
    auto accounts = in_store([](store::Store& s) { return s.accounts(); });
    EXPECT_TRUE(accounts) << accounts.error();
    return accounts ? accounts->size() : 0;
  }

  orlix_test::TempDir dir;
  std::optional<std::filesystem::path> data_folder;  // the service's data folder; else `dir`
  std::shared_ptr<service::fakes::Peer> peer = std::make_shared<service::fakes::Peer>();
  std::shared_ptr<service::fakes::Peer> thunderbird = std::make_shared<service::fakes::Peer>();
  std::shared_ptr<service::fakes::BridgeFake> bridge =
      std::make_shared<service::fakes::BridgeFake>(thunderbird);
  std::shared_ptr<service::fakes::OAuthFake> oauth = std::make_shared<service::fakes::OAuthFake>();
  std::shared_ptr<ServerSteps> steps = std::make_shared<ServerSteps>();
  // The private file only, unless a test sets a keyring before SetUp.
  std::shared_ptr<secret::Store> keyring;
  Timing timing = Timing::standard();
  std::shared_ptr<Mail> mail;
  std::shared_ptr<testing_support::Announced> seen = std::make_shared<testing_support::Announced>();
};

}  // namespace orlix_mail::ops_testing
