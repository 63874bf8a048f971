// The account sync, flush and inbox watcher against a real Dovecot.
#include <gtest/gtest.h>

#include <thread>

#include "../../remote/peers/dovecot.hpp"
#include "orlix_mail/service/real.hpp"
#include "sync/fake_server.hpp"

namespace orlix_mail::service {
namespace {

class DovecotSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dovecot.ready());
    backends = real_backends(RealOptions{dovecot.ca()});
    auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
    db.exec([](store::Store& st) { return st.put_account("a1", AccountConfig{}); });
  }
  Status sync(std::optional<std::string> folder = std::nullopt) {
    return sync_account(Backend{session.get(), nullptr}, "a1", *db.store, nullptr, folder);
  }
  store::FolderRow row(const std::string& path) {
    store::FolderRow out;
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto r, s.folder_by_path("a1", path));
      if (r) out = *r;
      return ok();
    });
    return out;
  }
  std::map<std::uint32_t, RemoteFlags> known(const std::string& path) {
    const auto id = row(path).id;
    std::map<std::uint32_t, RemoteFlags> out;
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto k, s.known(id));
      out.insert(k.begin(), k.end());
      return ok();
    });
    return out;
  }

  orlix_test::Dovecot dovecot;
  Backends backends;
  std::unique_ptr<ImapSession> session;
  testing::TempStore db;
};

TEST_F(DovecotSync, FlagChangeAndMoveReachTheServer) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  dovecot.deliver("INBOX", orlix_test::message("two", "<two@x>"));
  ASSERT_TRUE(sync());
  auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  const std::uint32_t first = inbox.begin()->first;
  const std::uint32_t second = std::next(inbox.begin())->first;
  const auto id = row("INBOX").id;
  RemoteFlags seen;
  seen.seen = true;
  db.exec([&](store::Store& s) { return s.queue_flags(id, first, "a1", RemoteFlags{}, seen); });
  db.exec([&](store::Store& s) { return s.set_flags(id, first, seen); });
  ASSERT_TRUE(*db.with([&](store::Store& s) { return s.queue_move("a1", id, second, "INBOX", "Archive"); }));

  ASSERT_TRUE(sync());
  inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(inbox.at(first).seen);
  EXPECT_EQ(known("Archive").size(), 1u);  // read back from the server by the sync of Archive
  EXPECT_NE(dovecot.doveadm("fetch -u alice flags mailbox INBOX uid " + std::to_string(first)).find("\\Seen"),
            std::string::npos);
}

TEST_F(DovecotSync, AUidValidityChangeRefetchesTheFolder) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  ASSERT_TRUE(sync());
  ASSERT_EQ(known("INBOX").size(), 1u);
  const auto before = row("INBOX").uidvalidity;
  session.reset();  // the server keeps a selected mailbox's UIDVALIDITY for its session
  (void)dovecot.doveadm("mailbox update -u alice --uid-validity 4242 INBOX");
  auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(s) << s.error();
  session = std::move(*s);
  ASSERT_TRUE(sync("INBOX"));
  EXPECT_NE(row("INBOX").uidvalidity, before);
  EXPECT_EQ(row("INBOX").uidvalidity, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(known("INBOX").size(), 1u);
}

TEST_F(DovecotSync, IdleBringsNewMailToTheWorker) {
  Timing timing = Timing::standard();
  timing.idle_seconds = 2;  // so the stop is seen soon after the test ends
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> asked;
  AskSync ask = [&](const std::optional<std::string>& folder) {
    std::lock_guard l(mu);
    asked.push_back(folder.value_or("all"));
    return true;
  };
  ImapConnect connect = [&] { return backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw")); };
  std::thread watcher([&] { watch_inbox("a1", connect, *db.store, ask, stop, timing); });
  bool got = false;
  for (int i = 0; i < 600 && !got; ++i) {
    if (i == 10) dovecot.deliver("INBOX", orlix_test::message("new", "<new@x>"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(mu);
    got = !asked.empty();
  }
  stop = true;
  watcher.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(asked.front(), "INBOX");
  ASSERT_TRUE(sync("INBOX"));
  EXPECT_EQ(known("INBOX").size(), 1u);
}

}  // namespace
}  // namespace orlix_mail::service
