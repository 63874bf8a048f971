// Queued moves reach a Dovecot without MOVE and UIDPLUS through the service's account sync:
// COPY, STORE \Deleted and the expunge rule, and a move that may already have happened sent
// again without a duplicate.
#include <gtest/gtest.h>

#include "../../sync/fake_server.hpp"
#include "orlix_mail/service/real.hpp"
#include "remote/peers/dovecot.hpp"

namespace orlix_mail::service {
namespace {

// The capability list given here leaves out MOVE and UIDPLUS, so the client has to move by copying
// and deleting. Unlike a shared suite server, each test gets its own Dovecot and its own store.
class FlushWithoutMove : public ::testing::Test {
 protected:
  FlushWithoutMove()
      : dovecot(orlix_test::Dovecot::Config{
            "", "protocol imap {\n  imap_capability = IMAP4rev1 LITERAL+ SASL-IR IDLE SPECIAL-USE\n}", ""}) {}
  void SetUp() override {
    ASSERT_TRUE(dovecot.ready());
    backends = real_backends(RealOptions{dovecot.ca()});
    auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
    // The account has to be in the store before sync() can work on it.
    db.exec([](store::Store& st) { return st.put_account("a1", AccountConfig{}); });
  }
  Status sync() { return sync_account(Backend{session.get(), nullptr}, db.account, nullptr, std::nullopt); }
  // Gives 0 when the store does not know the path yet, as before the first sync.
  std::int64_t folder(const std::string& path) {
    std::int64_t id = 0;
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto r, s.folder_by_path("a1", path));
      if (r) id = r->id;
      return ok();
    });
    return id;
  }
  // What the local store holds, where on_server asks Dovecot itself; the test needs both to agree.
  std::vector<std::uint32_t> known(const std::string& path) {
    std::vector<std::uint32_t> out;
    const std::int64_t id = folder(path);
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto k, s.known(id));
      for (const auto& [uid, _] : k) out.push_back(uid);
      return ok();
    });
    return out;
  }
  std::string on_server(const std::string& path) {
    return dovecot.doveadm("mailbox status -u alice messages " + path);
  }

  // Members are destroyed in reverse order, so the session goes before the backends that made it
  // and the server it talks to.
  orlix_test::Dovecot dovecot;
  Backends backends;
  std::unique_ptr<ImapSession> session;
  testing::TempStore db;
};

TEST_F(FlushWithoutMove, MovesAndARepeatedMoveLeaveOneCopy) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  dovecot.deliver("INBOX", orlix_test::message("two", "<two@x>"));
  ASSERT_TRUE(sync());
  const auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  const auto id = folder("INBOX");
  ASSERT_TRUE(*db.with([&](store::Store& s) { return s.queue_move("a1", id, inbox[0], "INBOX", "Archive"); }));
  // An earlier send of the second move was cut off after its COPY: the retry is careful.
  ASSERT_TRUE(*db.with([&](store::Store& s) { return s.queue_move("a1", id, inbox[1], "INBOX", "Trash"); }));
  // The mark and the copy made by hand together stand for a COPY that arrived while its answer was
  // lost.
  db.exec([&](store::Store& s) { return s.move_uncertain(id, inbox[1]); });
  (void)dovecot.doveadm("copy -u alice Trash mailbox INBOX uid " + std::to_string(inbox[1]));
  ASSERT_NE(on_server("Trash").find("messages=1"), std::string::npos);

  ASSERT_TRUE(sync());
  EXPECT_TRUE(known("INBOX").empty());
  EXPECT_EQ(known("Archive").size(), 1u);
  // Copying again without looking would leave two messages in Trash. Uncertain moves must first
  // find out whether the copy is there.
  EXPECT_EQ(known("Trash").size(), 1u);
  // Both originals must be expunged on the server too, not just forgotten locally.
  EXPECT_NE(on_server("INBOX").find("messages=0"), std::string::npos) << on_server("INBOX");
  EXPECT_NE(on_server("Trash").find("messages=1"), std::string::npos) << on_server("Trash");
}

}  // namespace
}  // namespace orlix_mail::service
