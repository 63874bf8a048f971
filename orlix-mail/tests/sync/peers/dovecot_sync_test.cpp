// The account sync, flush and inbox watcher against a real Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "orlix_mail/wiring.hpp"
#include "orlix_mail_testing/dovecot.hpp"
#include "orlix_mail_testing/eventually.hpp"
#include "orlix_mail_testing/forwarding_session.hpp"
#include "orlix_mail_testing/imap_proxy.hpp"
#include "orlix_mail_testing/other_client.hpp"
#include "sync/fake_server.hpp"

namespace orlix_mail::service {
namespace {

// A sync's result as gtest reads it: its error said when it failed.
template <typename S>
::testing::AssertionResult synced(const S& status) {
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error();
}

using orlix_mail::testing_support::eventually;

class DovecotSync : public ::testing::Test {
 protected:
  explicit DovecotSync(const orlix_test::Dovecot::Config& cfg = {}) : dovecot(cfg) {}
  void SetUp() override {
    ASSERT_TRUE(dovecot.ready());
    backends = real_backends(RealOptions{dovecot.ca()});
    auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
    ASSERT_TRUE(s) << s.error();
    session = std::move(*s);
    db.exec([](store::Store& st) { return st.put_account("a1", AccountConfig{}); });
  }
  // A server that ended a session on its own ("Server shutting down") says why in its log.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "Dovecot's log:%s\n", dovecot.logs().c_str());
  }
  Status sync(std::optional<std::string> folder = std::nullopt) {
    return sync_account(Backend{session.get(), nullptr}, db.account, nullptr, folder);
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
  // What the user does while a move is under way: marks `uids` of the folder `id` seen, in
  // the store and queued for the server; `marked` is set once it was done.
  std::function<void()> mark_seen(std::int64_t id, std::vector<std::uint32_t> uids, bool& marked) {
    return [this, id, uids = std::move(uids), &marked] {
      RemoteFlags seen;
      seen.seen = true;
      for (const std::uint32_t uid : uids) {
        db.exec([&](store::Store& s) { return s.queue_flags(id, uid, "a1", RemoteFlags{}, seen); });
        db.exec([&](store::Store& s) { return s.set_flags(id, uid, seen); });
      }
      marked = true;
    };
  }
  // Another client of alice's deletes the folder and makes it again, with a new UIDVALIDITY.
  bool remake(const std::string& path) {
    orlix_test::OtherClient other(dovecot.port(), "alice", "alicepw");
    return other.signed_in() && other.remake(path);
  }
  std::string on_server(const std::string& path) {
    return dovecot.doveadm("mailbox status -u alice messages " + path);
  }

  orlix_test::Dovecot dovecot;
  Backends backends;
  std::unique_ptr<ImapSession> session;
  testing::TempStore db;
};

TEST_F(DovecotSync, FlagChangeAndMoveReachTheServer) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  dovecot.deliver("INBOX", orlix_test::message("two", "<two@x>"));
  ASSERT_TRUE(synced(sync()));
  auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  const std::uint32_t first = inbox.begin()->first;
  const std::uint32_t second = std::next(inbox.begin())->first;
  const auto id = row("INBOX").id;
  RemoteFlags seen;
  seen.seen = true;
  db.exec([&](store::Store& s) { return s.queue_flags(id, first, "a1", RemoteFlags{}, seen); });
  db.exec([&](store::Store& s) { return s.set_flags(id, first, seen); });
  ASSERT_TRUE(*db.with(
      [&](store::Store& s) { return s.queue_move("a1", id, second, "INBOX", "Archive"); }));

  ASSERT_TRUE(synced(sync()));
  inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_TRUE(inbox.at(first).seen);
  EXPECT_EQ(known("Archive").size(), 1u);  // read back from the server by the sync of Archive
  EXPECT_NE(dovecot.doveadm("fetch -u alice flags mailbox INBOX uid " + std::to_string(first))
                .find("\\Seen"),
            std::string::npos);
}

TEST_F(DovecotSync, AUidValidityChangeRefetchesTheFolder) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  ASSERT_TRUE(synced(sync()));
  ASSERT_EQ(known("INBOX").size(), 1u);
  const auto before = row("INBOX").uidvalidity;
  session.reset();  // the server keeps a selected mailbox's UIDVALIDITY for its session
  (void)dovecot.doveadm("mailbox update -u alice --uid-validity 4242 INBOX");
  auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(s) << s.error();
  session = std::move(*s);
  ASSERT_TRUE(synced(sync("INBOX")));
  EXPECT_NE(row("INBOX").uidvalidity, before);
  EXPECT_EQ(row("INBOX").uidvalidity, std::optional<std::uint32_t>(4242));
  EXPECT_EQ(known("INBOX").size(), 1u);
}

TEST_F(DovecotSync, ARaw8BitByteInTheFromNameKeepsTheSenderInTheList) {
  dovecot.deliver(
      "INBOX",
      "From: Jos\xe1 Garc <jose@example.org>\r\nTo: alice@example.org\r\nSubject: "
      "raw\r\nMessage-ID: <raw@x>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nHi.\r\n");
  ASSERT_TRUE(synced(sync()));
  auto listed = db.with([](store::Store& s) {
    return s.list(Scope{"inbox", std::nullopt, std::nullopt}, 10);
  });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().from, (Person{"Jos\xc3\xa1 Garc", "jose@example.org"}));
}

// The byte in the address as well: the sender is listed as the engine reads raw header bytes.
TEST_F(DovecotSync, ARaw8BitByteInTheFromAddressKeepsTheSenderInTheList) {
  const std::pair<std::string, Person> rows[] = {
      {"Tom\xe1? SixPack <Tom\xe1?@football.example.com>",
       {"Tom\xc3\xa1? SixPack", "Tom\xc3\xa1?@football.example.com"}},
      {"Ana <ana@caf\xe9.example>", {"Ana", "ana@caf\xc3\xa9.example"}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i)
    dovecot.deliver("INBOX", "From: " + rows[i].first + "\r\nTo: alice@example.org\r\nSubject: s" +
                                 std::to_string(i) + "\r\nMessage-ID: <raw" + std::to_string(i) +
                                 "@x>\r\nDate: Mon, 14 Dec 2026 10:0" + std::to_string(i) +
                                 ":00 +0000\r\n\r\nHi.\r\n");
  ASSERT_TRUE(synced(sync()));
  auto listed = db.with([](store::Store& s) {
    return s.list(Scope{"inbox", std::nullopt, std::nullopt}, 10);
  });
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), std::size(rows));
  for (const Summary& s : *listed) {
    const std::size_t i = s.subject == "s0" ? 0 : 1;
    EXPECT_EQ(s.from, rows[i].second) << s.subject;
  }
}

// The UIDs of a folder on the server by subject, and the flags of each, through doveadm.
std::map<std::string, std::string> flags_by_subject(const orlix_test::Dovecot& d,
                                                    const std::string& folder) {
  std::map<std::string, std::string> out;
  const std::string text = d.doveadm("-f tab fetch -u alice 'hdr.subject flags' mailbox " + folder);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the header row
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST_F(DovecotSync, QueuedChangesAfterTheFolderWasRecreatedReachOnlyTheirOwnMessages) {
  for (const char* s : {"a", "b", "c"})
    dovecot.deliver("Archive", orlix_test::message(s, std::string("<") + s + "@x>"));
  ASSERT_TRUE(synced(sync()));
  const auto folder = row("Archive");
  ASSERT_EQ(known("Archive").size(), 3u);  // a=1, b=2, c=3
  session.reset();                         // the server goes away with the changes queued

  RemoteFlags seen;
  seen.seen = true;
  for (std::uint32_t uid : {1u, 2u}) {
    db.exec([&](store::Store& s) { return s.queue_flags(folder.id, uid, "a1", {}, seen); });
    db.exec([&](store::Store& s) { return s.set_flags(folder.id, uid, seen); });
  }
  ASSERT_TRUE(*db.with(
      [&](store::Store& s) { return s.queue_move("a1", folder.id, 3, "Archive", "Junk"); }));

  // Recreated with its messages in reverse order, and b twice: c=1, b=2, b=3, a=4.
  ASSERT_TRUE(remake("Archive"));
  for (const char* s : {"c", "b", "b", "a"})
    dovecot.deliver("Archive", orlix_test::message(s, std::string("<") + s + "@x>"));
  auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(s) << s.error();
  session = std::move(*s);

  ASSERT_TRUE(synced(sync()));
  // a is seen; b cannot be told apart and is left alone; c went to Junk, and nothing else did.
  const auto archive = flags_by_subject(dovecot, "Archive");
  ASSERT_EQ(archive.size(), 2u) << dovecot.doveadm(
      "fetch -u alice 'uid hdr.subject flags' "
      "mailbox Archive");
  EXPECT_NE(archive.at("a").find("\\Seen"), std::string::npos);
  const std::string flags = dovecot.doveadm("fetch -u alice flags mailbox Archive");
  std::size_t seen_count = 0;
  for (auto at = flags.find("\\Seen"); at != std::string::npos; at = flags.find("\\Seen", at + 1))
    ++seen_count;
  EXPECT_EQ(seen_count, 1u) << flags;
  const auto junk = flags_by_subject(dovecot, "Junk");
  ASSERT_EQ(junk.size(), 1u);
  EXPECT_EQ(junk.begin()->first, "c");
  EXPECT_EQ(dovecot.doveadm("mailbox status -u alice messages Archive"), "Archive messages=3\n");
  // Nothing stays queued, and the sync took the new UIDVALIDITY.
  EXPECT_TRUE(db.with([](store::Store& st) { return st.pending_flags("a1"); })->empty());
  ASSERT_TRUE(row("Archive").uidvalidity);
  EXPECT_NE(row("Archive").uidvalidity, folder.uidvalidity);
}

// A message as another client would find it: with the Message-ID given, or with none.
std::string held_message(const std::string& subject, const std::optional<std::string>& id) {
  if (id) return orlix_test::message(subject, *id);
  return "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nNo id.\r\n";
}

// A flag change or a move queued for a message of Archive, then Archive deleted and made again
// by another client, with another message first (under the stored UID) and the queued one
// after it. A Message-ID only one message of the new Archive has places the change; a message
// without one, or whose Message-ID two messages have, cannot be told apart: the change reaches
// no message, and the account says it was not made.
TEST_F(DovecotSync, AChangeQueuedBeforeItsFolderWasMadeAnewIsPlacedByItsMessageIdOrTold) {
  const std::string not_made =
      "1 change to a message in \"Archive\" was not made: the folder was renamed or removed on "
      "the server.";
  struct Case {
    const char* what;
    bool move;                       // else a flag change
    std::optional<std::string> mid;  // the queued message's
    int copies;                      // of it in the new Archive
  };
  const Case cases[] = {
      {"a flag change, its Message-ID unique", false, "<kept@x>", 1},
      {"a flag change, no Message-ID", false, std::nullopt, 1},
      {"a flag change, its Message-ID twice", false, "<kept@x>", 2},
      {"a move, its Message-ID unique", true, "<kept@x>", 1},
      {"a move, no Message-ID", true, std::nullopt, 1},
      {"a move, its Message-ID twice", true, "<kept@x>", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(remake("Archive"));
    ASSERT_TRUE(remake("Junk"));
    dovecot.deliver("Archive", held_message("queued", c.mid));
    ASSERT_TRUE(synced(sync()));
    const auto archive = row("Archive");
    ASSERT_EQ(known("Archive").size(), 1u);
    const std::uint32_t uid = known("Archive").begin()->first;
    if (c.move) {
      ASSERT_TRUE(*db.with(
          [&](store::Store& s) { return s.queue_move("a1", archive.id, uid, "Archive", "Junk"); }));
    } else {
      bool marked = false;
      mark_seen(archive.id, {uid}, marked)();
    }
    ASSERT_TRUE(remake("Archive"));
    dovecot.deliver("Archive", held_message("other", "<other@x>"));
    for (int i = 0; i < c.copies; ++i) dovecot.deliver("Archive", held_message("queued", c.mid));

    auto moves = std::make_shared<MoveMemory>();
    AccountStore account{db.store, "a1", moves};
    ASSERT_TRUE(flush(Backend{session.get(), nullptr}, account));

    const bool placed = c.mid && c.copies == 1;
    const auto now = flags_by_subject(dovecot, "Archive");
    const auto junk = flags_by_subject(dovecot, "Junk");
    EXPECT_EQ(now.at("other").find("\\Seen"), std::string::npos);
    if (c.move) {
      EXPECT_EQ(junk.size(), placed ? 1u : 0u);
      EXPECT_EQ(now.size(), placed ? 1u : 2u);
    } else {
      EXPECT_TRUE(junk.empty());
      if (c.copies == 1) {
        EXPECT_EQ(now.at("queued").find("\\Seen") != std::string::npos, placed);
      }
      EXPECT_EQ(dovecot.doveadm("fetch -u alice flags mailbox Archive").find("\\Seen") !=
                    std::string::npos,
                placed);
    }
    std::vector<std::string> told;
    for (const auto& n : account.notices()) told.push_back(n.text);
    EXPECT_EQ(told, placed ? std::vector<std::string>{} : std::vector<std::string>{not_made});
    EXPECT_TRUE(db.with([](store::Store& st) { return st.pending_flags("a1"); })->empty());
    EXPECT_TRUE(db.with([](store::Store& st) { return st.take_moves("a1"); })->empty());
    ASSERT_TRUE(synced(sync()));
  }
}

// With Dovecot's ACL plugin, so that a folder can be listed and yet refuse its SELECT.
class DovecotSyncWithAcl : public DovecotSync {
 protected:
  DovecotSyncWithAcl()
      : DovecotSync(orlix_test::Dovecot::Config{"",
                                                "mail_plugins = $mail_plugins acl\n"
                                                "protocol imap {\n"
                                                "  mail_plugins = $mail_plugins imap_acl\n"
                                                "}\n"
                                                "plugin {\n"
                                                "  acl = vfile\n"
                                                "}",
                                                ""}) {}
};

// Changes queued while the account was offline, for messages of folders that meanwhile went
// their own ways on the server; one flush once the account is back. A folder the server no
// longer lists loses its changes with one notice per folder, and leaves the store with its
// messages; one whose SELECT is refused but that the server still lists keeps everything.
TEST_F(DovecotSyncWithAcl, ChangesForAFolderGoneFromTheServerAreToldAndTheFolderLeaves) {
  struct Case {
    const char* folder;
    const char* meanwhile;  // what another client does to it
    bool archive_one;       // besides a read mark on its first message
    const char* told;       // none: nothing dropped, nothing removed
  };
  const Case cases[] = {
      {"Bulk", "RENAME \"Bulk\" \"Bulk old\"", true,
       "2 changes to messages in \"Bulk\" were not made: the folder was renamed or removed on "
       "the server."},
      {"Big", "DELETE \"Big\"", false,
       "1 change to a message in \"Big\" was not made: the folder was renamed or removed on the "
       "server."},
      {"Locked", "SETACL \"Locked\" \"owner\" \"lwstipekxa\"", true, nullptr},
  };
  orlix_test::OtherClient other(dovecot.port(), "alice", "alicepw");
  ASSERT_TRUE(other.signed_in());
  for (const auto& c : cases) {
    ASSERT_TRUE(other.ok(std::string("CREATE \"") + c.folder + "\"")) << c.folder;
    for (const char* m : {"first", "second"})
      dovecot.deliver(c.folder, orlix_test::message(std::string(c.folder) + " " + m,
                                                    "<" + std::string(c.folder) + m + "@x>"));
  }
  ASSERT_TRUE(synced(sync()));
  for (const auto& c : cases) ASSERT_TRUE(synced(sync(c.folder)));
  session.reset();  // offline

  RemoteFlags seen;
  seen.seen = true;
  for (const auto& c : cases) {
    const auto folder = row(c.folder);
    ASSERT_EQ(known(c.folder).size(), 2u) << c.folder;
    const std::uint32_t first = known(c.folder).begin()->first;
    const std::uint32_t second = std::next(known(c.folder).begin())->first;
    db.exec([&](store::Store& s) { return s.queue_flags(folder.id, first, "a1", {}, seen); });
    db.exec([&](store::Store& s) { return s.set_flags(folder.id, first, seen); });
    if (c.archive_one) {
      ASSERT_TRUE(*db.with([&](store::Store& s) {
        return s.queue_move("a1", folder.id, second, c.folder, "Archive");
      }));
    }
    ASSERT_TRUE(other.ok(c.meanwhile)) << c.meanwhile;
  }

  auto back = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(back) << back.error();
  session = std::move(*back);
  auto moves = std::make_shared<MoveMemory>();
  AccountStore account{db.store, "a1", moves};
  auto flushed = flush(Backend{session.get(), nullptr}, account);
  ASSERT_TRUE(flushed) << flushed.error();
  EXPECT_TRUE(flushed->changed);  // the page hears of the folders that left

  std::vector<std::string> told;
  for (const auto& n : account.notices()) told.push_back(n.text);
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.told) expected.push_back(c.told);
  std::sort(told.begin(), told.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(told, expected);

  const auto flags = db.with([](store::Store& st) { return st.pending_flags("a1"); });
  const auto queued_moves = db.with([](store::Store& st) { return st.take_moves("a1"); });
  ASSERT_TRUE(flags && queued_moves);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto stored =
        db.with([&](store::Store& st) { return st.folder_by_path("a1", c.folder); });
    ASSERT_TRUE(stored);
    const auto of_folder = [&](const auto& rows) {
      return std::count_if(rows.begin(), rows.end(),
                           [&](const auto& q) { return q.path == c.folder; });
    };
    if (c.told) {
      EXPECT_FALSE(*stored);
      EXPECT_EQ(of_folder(*flags), 0);
      EXPECT_EQ(of_folder(*queued_moves), 0);
    } else {
      ASSERT_TRUE(*stored);
      EXPECT_EQ(known(c.folder).size(), 2u);
      EXPECT_EQ(of_folder(*flags), 1);
      EXPECT_EQ(of_folder(*queued_moves), 1);
    }
  }
  // Nothing reached the server: the renamed folder is as it was, Archive got nothing.
  const auto renamed = flags_by_subject(dovecot, "'Bulk old'");
  ASSERT_EQ(renamed.size(), 2u);
  for (const auto& [subject, f] : renamed)
    EXPECT_EQ(f.find("\\Seen"), std::string::npos) << subject;
  EXPECT_TRUE(flags_by_subject(dovecot, "Archive").empty());
  EXPECT_TRUE(row("INBOX").id != 0);

  // The refused folder's changes were kept for the next flush, which makes them once it opens.
  ASSERT_TRUE(other.ok("SETACL \"Locked\" \"owner\" \"+r\""));
  session.reset();
  back = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  ASSERT_TRUE(back) << back.error();
  session = std::move(*back);
  ASSERT_TRUE(flush(Backend{session.get(), nullptr}, account));
  EXPECT_EQ(flags_by_subject(dovecot, "Locked").size(), 1u);
  EXPECT_EQ(flags_by_subject(dovecot, "Archive").size(), 1u);
  EXPECT_NE(flags_by_subject(dovecot, "Locked").at("Locked first").find("\\Seen"),
            std::string::npos);
}

// A stored folder whose sync finds it gone from the server (renamed or deleted by another
// client) leaves the store with its messages, and the page hears of it; one whose SELECT is
// refused but that the server still lists stays as it was, with the refusal said.
TEST_F(DovecotSyncWithAcl, AFolderGoneFromTheServerLeavesAtItsOwnSync) {
  struct Case {
    const char* folder;
    const char* meanwhile;  // what another client does to it
    bool gone;
  };
  const Case cases[] = {
      {"Bulk", "RENAME \"Bulk\" \"Bulk old\"", true},
      {"Big", "DELETE \"Big\"", true},
      {"Locked", "SETACL \"Locked\" \"owner\" \"lwstipekxa\"", false},
  };
  orlix_test::OtherClient other(dovecot.port(), "alice", "alicepw");
  ASSERT_TRUE(other.signed_in());
  for (const auto& c : cases) {
    ASSERT_TRUE(other.ok(std::string("CREATE \"") + c.folder + "\"")) << c.folder;
    dovecot.deliver(c.folder, orlix_test::message(std::string(c.folder) + " one",
                                                  "<" + std::string(c.folder) + "@x>"));
  }
  ASSERT_TRUE(synced(sync()));
  for (const auto& c : cases) ASSERT_TRUE(synced(sync(c.folder)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(known(c.folder).size(), 1u);
    ASSERT_TRUE(other.ok(c.meanwhile)) << c.meanwhile;
    // A session reads its rights once: a new one sees the change.
    session.reset();
    auto back = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
    ASSERT_TRUE(back) << back.error();
    session = std::move(*back);
    int told = 0;
    auto result = sync_account(
        Backend{session.get(), nullptr}, db.account, [&](const json::Value&) { ++told; },
        std::string(c.folder));
    ASSERT_FALSE(result);
    if (c.gone) {
      EXPECT_EQ(result.error(), "That folder is not on the server.");
      EXPECT_EQ(row(c.folder).id, 0);
      EXPECT_EQ(told, 1);
      // The next sync of that name finds nothing stored and asks the listing.
      auto again = sync(c.folder);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "That folder is not on the server.");
    } else {
      EXPECT_EQ(result.error().rfind("Could not open Locked: ", 0), 0u) << result.error();
      EXPECT_EQ(known(c.folder).size(), 1u);
      EXPECT_EQ(told, 0);
    }
  }
  EXPECT_NE(row("INBOX").id, 0);
}

// With its command in each IMAP process's title, so a test can tell when a session is in IDLE.
class DovecotSyncTitled : public DovecotSync {
 protected:
  DovecotSyncTitled()
      : DovecotSync(orlix_test::Dovecot::Config{"", "verbose_proctitle = yes", ""}) {}
  // Mail delivered before the watcher's SELECT is no news to it, so the test waits for this.
  bool idling() const {
    return orlix_test::run_output("ps -o args= --ppid " + std::to_string(dovecot.pid()))
               .find(" IDLE]") != std::string::npos;
  }
};

TEST_F(DovecotSyncTitled, IdleBringsNewMailToTheWorker) {
  const Timing timing = Timing::standard();  // the stop flag ends the 300 s wait at the end
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> asked;
  AskSync ask = [&](const std::optional<std::string>& folder) {
    std::lock_guard l(mu);
    asked.push_back(folder.value_or("all"));
    return true;
  };
  ImapConnect connect = [&] {
    return backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
  };
  std::thread watcher([&] { watch_inbox("a1", connect, *db.store, ask, stop, timing); });
  const bool idle = eventually([&] { return idling(); }, 1200, std::chrono::milliseconds(50));
  if (idle) dovecot.deliver("INBOX", orlix_test::message("new", "<new@x>"));
  const bool got = idle && eventually(
                               [&] {
                                 std::lock_guard l(mu);
                                 return !asked.empty();
                               },
                               1200, std::chrono::milliseconds(50));
  stop = true;
  watcher.join();
  ASSERT_TRUE(idle) << "the watcher never went into IDLE";
  ASSERT_TRUE(got);
  EXPECT_EQ(asked.front(), "INBOX");
  ASSERT_TRUE(synced(sync("INBOX")));
  EXPECT_EQ(known("INBOX").size(), 1u);
}

// The sessions below pass a real session through whole but for what they override.
using Forwarding = testing_support::ForwardingSession;

// A real session that tells the test when the watcher has gone into IDLE and what came of it.
class Watched final : public Forwarding {
 public:
  Watched(std::unique_ptr<ImapSession> s, std::promise<void>& entered,
          std::vector<std::string>& log)
      : Forwarding(std::move(s)), entered_(entered), log_(log) {}
  Result<bool> idle(const std::string& path, std::uint32_t seconds,
                    const std::atomic<bool>& stop) override {
    if (!told_) entered_.set_value();
    told_ = true;
    auto r = s_->idle(path, seconds, stop);
    log_.push_back(
        fmt::format("idle {} -> {}", seconds, r ? (*r ? "changed" : "quiet") : r.error()));
    return r;
  }
  void logout() override {
    // DONE was completed if the connection still takes a command.
    log_.push_back(s_->noop() ? "noop ok" : "noop failed");
    log_.push_back("logout");
    s_->logout();
  }

 private:
  std::promise<void>& entered_;
  std::vector<std::string>& log_;
  bool told_ = false;
};

TEST_F(DovecotSyncTitled, AStopDuringIdleEndsTheWatcherCleanly) {
  const Timing timing = Timing::standard();  // 300 s IDLE waits
  std::atomic<bool> stop{false};
  std::promise<void> entered;
  std::vector<std::string> log;  // written by the watcher, read after it ended
  AskSync ask = [](const std::optional<std::string>&) { return true; };
  ImapConnect connect = [&]() -> Result<std::unique_ptr<ImapSession>> {
    ORLIX_TRY_ASSIGN(auto s,
                     backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw")));
    return std::unique_ptr<ImapSession>(std::make_unique<Watched>(std::move(s), entered, log));
  };
  auto watcher = std::async(std::launch::async,
                            [&] { watch_inbox("a1", connect, *db.store, ask, stop, timing); });
  entered.get_future().wait();
  const bool idle = eventually([&] { return idling(); }, 1200, std::chrono::milliseconds(50));
  stop = true;
  // Without the flag the wait would last its 300 s; the cap only keeps a broken test finite.
  ASSERT_EQ(watcher.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_TRUE(idle) << "stopped before the server's IDLE began";
  EXPECT_EQ(log, (std::vector<std::string>{"idle 300 -> quiet", "noop ok", "logout"}));
}

// The real session with the next folder's name dropped (`ahead` false: each folder selected at
// its own sync), and, when `gone` names a folder, that folder listed under a name the server
// does not have. It keeps what the account sync asked of it.
class Listed final : public Forwarding {
 public:
  Listed(std::unique_ptr<ImapSession> s, bool ahead, std::optional<std::string> gone)
      : Forwarding(std::move(s)), ahead_(ahead), gone_(std::move(gone)) {}
  Result<std::vector<service::ListedFolder>> folders() override {
    auto r = s_->folders();
    if (r && gone_)
      for (auto& f : *r)
        if (f.name == *gone_) f.name = "Gone";
    return r;
  }
  Result<service::FolderState> sync_folder(const std::string& p, const Known& k, std::uint32_t w,
                                           const std::string& a,
                                           const std::optional<std::string>& n) override {
    syncs.push_back(p + " > " + n.value_or("-"));
    return s_->sync_folder(p, k, w, a, ahead_ ? n : std::nullopt);
  }
  std::vector<std::string> syncs;  // each folder's sync and the next one it was told of

 private:
  bool ahead_;
  std::optional<std::string> gone_;
};

// An account's first sync opens each folder behind the last command of the one before; it
// stores what selecting each folder at its own sync stores, row for row, whatever the folders
// hold (none, fewer than a chunk, two chunks, invitations, \Deleted), and a folder gone from
// the server between the listing and its sync leaves the store while the sync goes on.
TEST_F(DovecotSync, AFirstSyncOpeningEachFolderAheadStoresWhatOneFolderAtATimeStores) {
  const auto head = [](const std::string& subject, const std::string& type) {
    return "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject +
           "@x>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: " +
           type + "\r\n\r\n";
  };
  const auto fill = [&](const std::string& folder, int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string n = folder + std::to_string(i);
      if (i % 3 == 0) {
        dovecot.deliver(folder, head(n, "multipart/alternative; boundary=b") +
                                    "--b\r\nContent-Type: text/plain\r\n\r\nText " + n +
                                    ".\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>" + n +
                                    "</p>\r\n--b--\r\n");
      } else if (i % 5 == 0) {
        dovecot.deliver(folder, head(n, "multipart/mixed; boundary=c") +
                                    "--c\r\nContent-Type: text/plain\r\n\r\nCome.\r\n--c\r\n"
                                    "Content-Type: text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n"
                                    "METHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" +
                                    n +
                                    "\r\nSUMMARY:Meet\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--c--\r\n");
      } else {
        dovecot.deliver(folder, head(n, "text/plain") + "Plain " + n + ".\r\n");
      }
    }
  };
  fill("INBOX", 60);
  fill("Drafts", 3);
  fill("Archive", 51);
  fill("Trash", 1);
  (void)dovecot.doveadm("flags add -u alice '\\Deleted' mailbox INBOX uid 2,50,51");
  (void)dovecot.doveadm("flags add -u alice '\\Seen Work' mailbox INBOX uid 1:20");
  (void)dovecot.doveadm("flags add -u alice '\\Flagged' mailbox Archive uid 51");

  // Everything the sync stored of the account, folder by folder in the order of their paths,
  // with each message's id under its folder's path: the server may list the folders in
  // another order from one session to the next, and the store numbers them in that order.
  const auto stored = [](testing::TempStore& db) {
    std::string out;
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto folders, s.folders("a1"));
      std::sort(folders.begin(), folders.end(),
                [](const auto& a, const auto& b) { return a.path < b.path; });
      std::map<std::string, std::string> paths;
      for (const auto& f : folders) paths[fmt::format("a1:{}:", f.id)] = "a1:" + f.path + ":";
      const auto named = [&](std::string text) {
        for (const auto& [number, path] : paths)
          for (auto at = text.find(number); at != std::string::npos; at = text.find(number, at))
            text.replace(at, number.size(), path);
        return text;
      };
      for (const auto& f : folders) {
        const Scope scope{std::nullopt, f.path, std::vector<std::string>{"a1"}};
        ORLIX_TRY_ASSIGN(auto list, s.list(scope, 1000));
        ORLIX_TRY_ASSIGN(auto json, s.list_json(scope, 1000));
        ORLIX_TRY_ASSIGN(auto known, s.known(f.id));
        out += fmt::format("{} {} {} {}: {} messages, {} known\n{}\n", f.path, f.role.value_or("-"),
                           f.uidvalidity.value_or(0), f.uidnext.value_or(0), list.size(),
                           known.size(), named(json));
        for (const auto& [uid, flags] : known)
          out += fmt::format("{} {}{}{}{} {}\n", uid, flags.seen, flags.flagged, flags.answered,
                             flags.draft, fmt::join(flags.labels, ","));
      }
      ORLIX_TRY_ASSIGN(auto invites, s.invites());
      std::vector<std::string> held;
      for (const auto& i : invites) held.push_back(named(i.id) + " " + i.body);
      std::sort(held.begin(), held.end());
      for (const auto& i : held) out += i + "\n";
      return ok();
    });
    return out;
  };
  for (const std::optional<std::string>& gone : {std::optional<std::string>(), {"Drafts"}}) {
    SCOPED_TRACE(gone.value_or("every folder there"));
    std::string rows[2];
    std::string outcome[2];
    for (const bool ahead : {true, false}) {
      testing::TempStore db;
      db.exec([](store::Store& st) { return st.put_account("a1", AccountConfig{}); });
      auto s = backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw"));
      ASSERT_TRUE(s) << s.error();
      Listed listed(std::move(*s), ahead, gone);
      auto synced = sync_account(Backend{&listed, nullptr}, db.account, nullptr, std::nullopt);
      outcome[ahead] = synced ? "synced" : synced.error();
      rows[ahead] = stored(db);
      const std::string drafts = gone ? "Gone" : "Drafts";
      const std::vector<std::string> told{"INBOX > Sent",        "Sent > " + drafts,
                                          drafts + " > Archive", "Archive > Trash",
                                          "Trash > Junk",        "Junk > -"};
      EXPECT_EQ(listed.syncs, told);
      listed.logout();
    }
    EXPECT_EQ(outcome[1], outcome[0]);
    EXPECT_EQ(outcome[1], "synced");
    EXPECT_EQ(rows[1], rows[0]);
    EXPECT_NE(rows[1].find(": 57 messages, 57 known"), std::string::npos);  // INBOX
    EXPECT_EQ(rows[1].find("Gone"), std::string::npos);
    EXPECT_NE(rows[1].find("\nJunk junk "), std::string::npos);
    EXPECT_EQ(rows[1].find(" 0 0:"), std::string::npos);  // every folder synced
  }
}

// A real session whose answers a test can hold back or cut off. `answered` runs once the
// server has done a MOVE, before its answer comes. Once armed, the `cut`-th command (counted
// from the arming) loses the connection: before it reaches the server, or with `after` once
// the server has done it; every later command fails too. `lose` loses it at once.
class Cut final : public Forwarding {
 public:
  explicit Cut(std::unique_ptr<ImapSession> s) : Forwarding(std::move(s)) {}
  void arm(int cut, bool after) {
    cut_ = cut;
    after_ = after;
    count_ = 0;
  }
  void lose() { dead_ = true; }
  bool cut_happened() const { return dead_; }
  std::function<void()> answered;

  Result<std::vector<service::ListedFolder>> folders() override {
    if (before()) return fail(kLost.message);
    auto r = s_->folders();
    if (after()) return fail(kLost.message);
    return r;
  }
  Result<service::FolderState> sync_folder(const std::string& p, const Known& k, std::uint32_t w,
                                           const std::string& a,
                                           const std::optional<std::string>& n) override {
    if (before()) return fail(kLost.message);
    auto r = s_->sync_folder(p, k, w, a, n);
    if (after()) return fail(kLost.message);
    return r;
  }
  Checked store_checked(const std::string& p, const Uids& u, const Flags& f,
                        const RemoteFlags& b) override {
    if (before()) return fail_with(kLost);
    auto r = s_->store_checked(p, u, f, b);
    if (after()) return fail_with(kLost);
    return r;
  }
  Result<CopyUids, Failure> move_checked(const std::string& f, const Uids& u, const std::string& t,
                                         bool c) override {
    if (before()) return fail_with(kLost);
    auto r = s_->move_checked(f, u, t, c);
    if (answered) std::exchange(answered, nullptr)();
    if (after()) return fail_with(kLost);
    return r;
  }
  Result<std::optional<std::uint32_t>, Failure> uidvalidity(const std::string& p) override {
    if (before()) return fail_with(kLost);
    auto r = s_->uidvalidity(p);
    if (after()) return fail_with(kLost);
    return r;
  }
  Result<Uids, Failure> uids_with_message_id(const std::string& p, const std::string& m) override {
    if (before()) return fail_with(kLost);
    auto r = s_->uids_with_message_id(p, m);
    if (after()) return fail_with(kLost);
    return r;
  }

 private:
  inline static const Failure kLost{FailureKind::Connection,
                                    "The connection to the server was lost. Mail will try again."};
  bool before() {
    if (dead_) return true;
    dead_ = cut_ > 0 && ++count_ == cut_ && !after_;
    return dead_;
  }
  bool after() {
    dead_ = dead_ || (cut_ > 0 && count_ == cut_ && after_);
    return dead_;
  }
  int cut_ = 0;
  int count_ = 0;
  bool after_ = false;
  bool dead_ = false;
};

// What the user does to one message, as the service does it to the store: a change made
// `during` the first move is made while that move's answer is on its way.
struct Act {
  std::string move;  // a destination, or empty for marking it seen
  bool during = false;
};

// Where the message is and whether it is seen.
struct Place {
  std::string folder;
  bool seen = false;
  bool operator==(const Place&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Place& p) {
  return o << p.folder << (p.seen ? " seen" : " unseen");
}

class CrashPoints : public DovecotSync {
 protected:
  // The message with this subject in the store, as (folder row, UID).
  static std::optional<std::pair<store::FolderRow, std::uint32_t>> find(
      SharedStore& db, const std::string& subject) {
    std::optional<std::pair<store::FolderRow, std::uint32_t>> out;
    (void)db.with([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto rows, s.folders("a1"));
      for (const auto& r : rows) {
        ORLIX_TRY_ASSIGN(auto known, s.known(r.id));
        for (const auto& [uid, _] : known) {
          ORLIX_TRY_ASSIGN(auto m, s.summary(store::message_id("a1", r.id, uid)));
          if (m && m->subject == subject) out = std::make_pair(r, uid);
        }
      }
      return ok();
    });
    return out;
  }
  enum class Acted { done, refused, failed };
  // Marks it seen or queues its move, as the service does; a move is refused while the
  // message's move is being sent, and a failed store write makes nothing.
  static Acted act(SharedStore& db, const std::string& subject, const Act& a) {
    auto at = find(db, subject);
    if (!at) return Acted::failed;
    const auto& [row, uid] = *at;
    if (!a.move.empty()) {
      auto queued = db.with(
          [&](store::Store& s) { return s.queue_move("a1", row.id, uid, row.path, a.move); });
      if (!queued) return Acted::failed;
      return *queued ? Acted::done : Acted::refused;
    }
    const bool stored = static_cast<bool>(db.with([&](store::Store& st) {
      return st.transaction([&](store::Store& s) -> Status {
        ORLIX_TRY_ASSIGN(auto before, s.flags(row.id, uid));
        RemoteFlags after = before.value_or(RemoteFlags{});
        after.seen = true;
        ORLIX_TRY(s.queue_flags(row.id, uid, "a1", before.value_or(RemoteFlags{}), after));
        return s.set_flags(row.id, uid, after);
      });
    }));
    return stored ? Acted::done : Acted::failed;
  }
  static std::optional<Place> stored(SharedStore& db, const std::string& subject) {
    auto at = find(db, subject);
    if (!at) return std::nullopt;
    auto flags = db.with([&](store::Store& s) { return s.flags(at->first.id, at->second); });
    if (!flags) return std::nullopt;
    return Place{at->first.path, flags->value_or(RemoteFlags{}).seen};
  }
  std::optional<Place> on_server(const std::string& subject) {
    // One line per message of every folder: mailbox, subject, flags.
    std::istringstream lines(
        dovecot.doveadm("-f tab fetch -u alice 'mailbox hdr.subject flags' all"));
    std::optional<Place> out;
    std::string line;
    std::getline(lines, line);  // the header row
    while (std::getline(lines, line)) {
      const auto a = line.find('\t');
      const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos || line.substr(a + 1, b - a - 1) != subject) continue;
      out = Place{line.substr(0, a), line.find("\\Seen", b) != std::string::npos};
    }
    return out;
  }
  Result<std::unique_ptr<Cut>> open_cut() {
    ORLIX_TRY_ASSIGN(auto s,
                     backends.imap->connect(dovecot.tls(), "alice", Login::password("alicepw")));
    return std::make_unique<Cut>(std::move(s));
  }
};

// Where a run breaks: the connection before or after the point-th server command, or the
// point-th store write fails (and the connection is lost with it), alone or with every write
// after it, as when the program dies there.
enum class Break { before_command, after_command, write, writes_from };

const char* name_of(Break b) {
  switch (b) {
    case Break::before_command:
      return "cut before command";
    case Break::after_command:
      return "cut after command";
    case Break::write:
      return "failing store write";
    case Break::writes_from:
      return "store writes failing from";
  }
  return "";
}

// A change the user was told was made is never lost, wherever the connection breaks (before
// or after each command reaches the server) or a store write fails, and the program then ends
// without a word: after the next start and its syncs, the server and the store both show the
// last change made.
TEST_F(CrashPoints, EveryAcknowledgedChangeSurvivesACutAtEveryCommandOrAFailedStoreWrite) {
  const std::pair<const char*, std::vector<Act>> scenarios[] = {
      {"seen, then moved", {{""}, {"Archive"}}},
      {"moved, then seen while the move is sent", {{"Archive"}, {"", true}}},
      {"moved, then back while the move is sent", {{"Archive"}, {"INBOX", true}}},
      {"moved, then on while the move is sent", {{"Archive"}, {"Trash", true}}},
  };
  constexpr Break kBreaks[] = {Break::before_command, Break::after_command, Break::write,
                               Break::writes_from};
  int run = 0;
  for (const auto& [what, acts] : scenarios) {
    std::map<Break, int> points;  // how many points of each kind the scenario has
    std::set<Break> past;         // kinds whose last point was passed
    for (int point = 1; past.size() < std::size(kBreaks); ++point) {
      for (Break kind : kBreaks) {
        if (past.count(kind)) continue;
        const std::string subject = fmt::format("m{}", ++run);
        const std::string where = fmt::format("{}, {} {}", what, name_of(kind), point);
        // Each run on an empty account, so that every run has the same commands and writes.
        (void)dovecot.doveadm("expunge -u alice mailbox '*' all");
        dovecot.deliver("INBOX", orlix_test::message(subject, "<" + subject + "@x>"));
        testing::TempStore db;
        ASSERT_TRUE(
            db.with([](store::Store& st) { return st.put_account("a1", AccountConfig{}); }));
        auto first = open_cut();
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(
            sync_account(Backend{first->get(), nullptr}, db.account, nullptr, std::nullopt));

        Place expected{"INBOX", false};
        auto take = [&](const Act& a) {
          if (a.move.empty()) {
            expected.seen = true;
          } else {
            expected.folder = a.move;
          }
        };
        std::optional<Act> waiting;  // a move refused while the first is sent: made after it
        for (const auto& a : acts) {
          if (a.during) {
            (*first)->answered = [&, a] {
              const Acted done = act(*db.store, subject, a);
              if (done == Acted::done) take(a);
              if (done == Acted::refused) waiting = a;
            };
          } else {
            ASSERT_EQ(act(*db.store, subject, a), Acted::done) << where;
            take(a);
          }
        }
        const bool writes = kind == Break::write || kind == Break::writes_from;
        int written = 0;
        bool write_failed = false;
        if (writes) {
          Cut* session = first->get();
          (void)db.store->with([&](store::Store& s) {
            s.check_writes_for_test([&, kind, point, session] {
              ++written;
              const bool fails =
                  written == point || (kind == Break::writes_from && written > point);
              if (fails) {
                write_failed = true;
                session->lose();
              }
              return !fails;
            });
          });
        } else {
          (*first)->arm(point, kind == Break::after_command);
        }
        const bool done = static_cast<bool>(
            sync_account(Backend{first->get(), nullptr}, db.account, nullptr, std::nullopt));
        auto broke = [&] { return writes ? write_failed : (*first)->cut_happened(); };
        ASSERT_EQ(done, !broke()) << where;
        if (!broke() && waiting) {
          // As the service does it: found where the first move took it, and moved from there.
          const Acted again = act(*db.store, subject, *waiting);
          ASSERT_NE(again, Acted::refused) << where;
          if (again == Acted::done) take(*waiting);
        }
        if (!broke()) {
          past.insert(kind);
          points[kind] = point - 1;
        }
        (void)db.store->with([](store::Store& s) { s.check_writes_for_test(nullptr); });
        first->reset();

        // The program ends here without a word; the next start opens the same file.
        auto reopened = testing::TempStore::open_in(db.dir);
        AccountStore account{reopened, "a1"};
        auto second = open_cut();
        ASSERT_TRUE(second) << second.error();
        for (int i = 0; i < 2; ++i)
          ASSERT_TRUE(sync_account(Backend{second->get(), nullptr}, account, nullptr, std::nullopt))
              << where;
        EXPECT_EQ(on_server(subject), expected) << where;
        EXPECT_EQ(stored(*reopened, subject), expected) << where;
      }
    }
    std::cout << what << ":";
    for (Break kind : kBreaks) {
      EXPECT_GT(points[kind], 0) << what << ", " << name_of(kind);
      std::cout << " " << points[kind] << " (" << name_of(kind) << ")";
    }
    std::cout << " points\n";
  }
}

// The server holds back the MOVE's answer until the message was marked seen; the mark follows
// the message to the folder it was moved to.
TEST_F(DovecotSync, ASeenSetWhileItsMoveIsSentReachesTheMovedMessage) {
  dovecot.deliver("INBOX", orlix_test::message("held", "<held@x>"));
  ASSERT_TRUE(synced(sync()));
  const auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 1u);
  const std::uint32_t uid = inbox.begin()->first;
  const auto id = row("INBOX").id;
  ASSERT_TRUE(
      *db.with([&](store::Store& s) { return s.queue_move("a1", id, uid, "INBOX", "Archive"); }));
  auto held = std::make_unique<Cut>(std::move(session));
  bool marked = false;
  held->answered = mark_seen(id, {uid}, marked);
  session = std::move(held);
  ASSERT_TRUE(synced(sync()));
  ASSERT_TRUE(marked);
  ASSERT_TRUE(synced(sync()));
  const auto archive = known("Archive");
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_TRUE(archive.begin()->second.seen);
  EXPECT_NE(flags_by_subject(dovecot, "Archive").at("held").find("\\Seen"), std::string::npos);
  EXPECT_TRUE(db.with([](store::Store& st) { return st.pending_flags("a1"); })->empty());
}

// As above, for messages that their Message-ID cannot place in the destination: one has none,
// and another message of Archive has the other's. The server's COPYUID places both.
TEST_F(DovecotSync, ASeenSetWhileItsMoveIsSentReachesAMessageOnlyCopyUidPlaces) {
  dovecot.deliver("Archive", orlix_test::message("twin before", "<twin@x>"));
  dovecot.deliver("INBOX", orlix_test::message("twin", "<twin@x>"));
  dovecot.deliver("INBOX",
                  "From: Bob <bob@example.org>\r\nTo: Alice <alice@example.org>\r\nSubject: "
                  "bare\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nNo id.\r\n");
  ASSERT_TRUE(synced(sync()));
  const auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  const auto id = row("INBOX").id;
  for (const auto& [uid, _] : inbox)
    ASSERT_TRUE(
        *db.with([&](store::Store& s) { return s.queue_move("a1", id, uid, "INBOX", "Archive"); }));
  auto held = std::make_unique<Cut>(std::move(session));
  bool marked = false;
  std::vector<std::uint32_t> uids;
  for (const auto& [uid, _] : inbox) uids.push_back(uid);
  held->answered = mark_seen(id, uids, marked);
  session = std::move(held);
  ASSERT_TRUE(synced(sync()));
  ASSERT_TRUE(marked);
  ASSERT_TRUE(synced(sync()));
  const auto archive = flags_by_subject(dovecot, "Archive");
  ASSERT_EQ(archive.size(), 3u);
  EXPECT_NE(archive.at("bare").find("\\Seen"), std::string::npos);
  EXPECT_NE(archive.at("twin").find("\\Seen"), std::string::npos);
  EXPECT_EQ(archive.at("twin before").find("\\Seen"), std::string::npos);
  EXPECT_TRUE(db.with([](store::Store& st) { return st.pending_flags("a1"); })->empty());
}

// Without MOVE and UIDPLUS: COPY, STORE \Deleted and the expunge rule; a move that may already
// have happened is sent again without a duplicate.
class DovecotSyncWithoutMove : public DovecotSync {
 protected:
  DovecotSyncWithoutMove()
      : DovecotSync(orlix_test::Dovecot::Config{
            "",
            "protocol imap {\n  imap_capability = IMAP4rev1 LITERAL+ SASL-IR IDLE SPECIAL-USE\n}",
            ""}) {}
};

TEST_F(DovecotSyncWithoutMove, MovesAndARepeatedMoveLeaveOneCopy) {
  dovecot.deliver("INBOX", orlix_test::message("one", "<one@x>"));
  dovecot.deliver("INBOX", orlix_test::message("two", "<two@x>"));
  ASSERT_TRUE(synced(sync()));
  const auto inbox = known("INBOX");
  ASSERT_EQ(inbox.size(), 2u);
  const std::uint32_t first = inbox.begin()->first;
  const std::uint32_t second = std::next(inbox.begin())->first;
  const auto id = row("INBOX").id;
  ASSERT_TRUE(
      *db.with([&](store::Store& s) { return s.queue_move("a1", id, first, "INBOX", "Archive"); }));
  // An earlier send of the second move was cut off after its COPY: the retry is careful.
  ASSERT_TRUE(
      *db.with([&](store::Store& s) { return s.queue_move("a1", id, second, "INBOX", "Trash"); }));
  db.exec([&](store::Store& s) { return s.move_uncertain(id, second); });
  (void)dovecot.doveadm("copy -u alice Trash mailbox INBOX uid " + std::to_string(second));
  ASSERT_NE(on_server("Trash").find("messages=1"), std::string::npos);

  ASSERT_TRUE(synced(sync()));
  EXPECT_TRUE(known("INBOX").empty());
  EXPECT_EQ(known("Archive").size(), 1u);
  EXPECT_EQ(known("Trash").size(), 1u);
  EXPECT_NE(on_server("INBOX").find("messages=0"), std::string::npos) << on_server("INBOX");
  EXPECT_NE(on_server("Trash").find("messages=1"), std::string::npos) << on_server("Trash");
}

// A message is marked seen while its move's answer is on its way; the proxy holds the next
// command after the MOVE's tagged answer while another client deletes Archive and makes it
// anew, and other messages are delivered there (under the UID the server's COPYUID gave the
// moved one).
// The change then reaches no other message and the account says so; with Archive left as it
// was, the change follows the message there as it always did.
TEST_F(DovecotSync, AChangeDuringAMoveReachesNoOtherMessageOnceItsDestinationIsMadeAnew) {
  for (bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "Archive made anew before the change goes" : "Archive as it was");
    ASSERT_TRUE(remake("Archive"));
    dovecot.deliver("Archive", orlix_test::message("Kill the HTML parser", "<kill@x>"));
    dovecot.deliver("INBOX", orlix_test::message("Fwd: fotos", "<fotos@x>"));
    orlix_test::ImapProxy proxy(dovecot.port());
    ASSERT_NE(proxy.port(), 0);
    auto through = backends.imap->connect(Server{"127.0.0.1", proxy.port(), "none"}, "alice",
                                          Login::password("alicepw"));
    ASSERT_TRUE(through) << through.error();
    auto moves = std::make_shared<MoveMemory>();
    AccountStore account{db.store, "a1", moves};
    auto held = std::make_unique<Cut>(std::move(*through));
    Cut& cut = *held;
    std::unique_ptr<ImapSession> proxied = std::move(held);
    ASSERT_TRUE(sync_account(Backend{proxied.get(), nullptr}, account, nullptr, std::nullopt));
    std::uint32_t uid = 0;
    for (const auto& [u, _] : known("INBOX")) uid = u;
    ASSERT_NE(uid, 0u);
    const auto inbox = row("INBOX").id;
    ASSERT_TRUE(*db.with(
        [&](store::Store& s) { return s.queue_move("a1", inbox, uid, "INBOX", "Archive"); }));
    bool marked = false;
    cut.answered = mark_seen(inbox, {uid}, marked);
    proxy.hold_after("UID MOVE", [&] {
      if (!anew) return;
      ASSERT_TRUE(remake("Archive"));
      for (const char* subject : {"Kill the HTML parser", "Another"})
        dovecot.deliver("Archive", orlix_test::message(subject, "<other@x>"));
    });
    ASSERT_TRUE(flush(Backend{proxied.get(), nullptr}, account));
    ASSERT_TRUE(marked);
    ASSERT_TRUE(proxy.held());
    const auto archive = flags_by_subject(dovecot, "Archive");
    std::vector<std::string> seen;
    for (const auto& [subject, flags] : archive)
      if (flags.find("\\Seen") != std::string::npos) seen.push_back(subject);
    std::vector<std::string> told;
    for (const auto& n : account.notices()) told.push_back(n.text);
    if (anew) {
      EXPECT_EQ(archive.size(), 2u);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(told, std::vector<std::string>{kChangeNotPlaced});
    } else {
      EXPECT_EQ(archive.size(), 2u);
      EXPECT_EQ(seen, std::vector<std::string>{"Fwd: fotos"});
      EXPECT_TRUE(told.empty());
    }
    EXPECT_TRUE(db.with([](store::Store& st) { return st.pending_flags("a1"); })->empty());
    proxied->logout();
  }
}

// UIDs kept under a folder's old UIDVALIDITY reach nothing once it was made anew: the real
// SELECT's answer stops the delete, the open and the flag change; under the same UIDVALIDITY
// they go as always.
TEST_F(DovecotSync, StoredUidsGoOnlyUnderTheUidValidityTheyCameWith) {
  for (bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "Archive made anew" : "Archive as it was");
    ASSERT_TRUE(remake("Archive"));
    for (const char* subject : {"one", "two"})
      dovecot.deliver("Archive", orlix_test::message(subject, std::string("<") + subject + "@x>"));
    auto was = session->uidvalidity("Archive");
    ASSERT_TRUE(was && *was);
    (void)session->uidvalidity("INBOX");  // Archive is selected anew for each command below
    if (anew) {
      ASSERT_TRUE(remake("Archive"));
      for (const char* subject : {"other one", "other two"})
        dovecot.deliver("Archive", orlix_test::message(subject, "<other@x>"));
    }
    Flags seen;
    seen.seen = true;
    auto stored = session->store_at("Archive", UidsAt{*was, {1}}, seen, RemoteFlags{});
    (void)session->uidvalidity("INBOX");
    auto opened = session->fetch_at("Archive", UidsAt{*was, {1}});
    (void)session->uidvalidity("INBOX");
    auto deleted = session->delete_at("Archive", UidsAt{*was, {2}});
    const auto archive = flags_by_subject(dovecot, "Archive");
    if (anew) {
      EXPECT_EQ(stored.error().message, kRenumbered);
      EXPECT_EQ(opened.error(), kRenumbered);
      EXPECT_EQ(deleted.error(), kRenumbered);
      ASSERT_EQ(archive.size(), 2u);
      for (const auto& [subject, flags] : archive)
        EXPECT_EQ(flags.find("\\Seen"), std::string::npos) << subject;
    } else {
      EXPECT_TRUE(stored) << stored.error().message;
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_NE(opened->find("Subject: one"), std::string::npos);
      EXPECT_TRUE(deleted) << deleted.error();
      ASSERT_EQ(archive.size(), 1u);
      EXPECT_NE(archive.at("one").find("\\Seen"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orlix_mail::service
