// The flush and the account sync over a scripted server and a real store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "store/sql.hpp"
#include "sync/fake_server.hpp"

namespace orlix_mail::service {
namespace {

using ::testing::ElementsAre;
using testing::FakeImap;
using testing::flags;
using testing::message;

// Exercises flush and sync_account against a scripted FakeImap and a temporary store. A test seeds
// folders and messages for account a1, queues flag changes or moves, scripts what the server
// answers, and runs the operation. It then compares the server's call log, the rows and queues
// left in the store and the number of announcements. A sync runs the flush first, then lists the
// folders if it needs to, then syncs them, so the order of entries in the call log is part of what
// is tested. Scripted outcomes are used up in call order, and a call without one succeeds.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers below write under the fixed name a1, so the account is stored before a test body
    // runs. GoogleTest builds a new fixture for each test, so no rows or queue entries carry over.
    db.exec([](store::Store& s) { return s.put_account("a1", AccountConfig{}); });
  }
  std::int64_t folder(const std::string& path, std::optional<std::string> role) {
    return *db.with([&](store::Store& s) { return s.put_folder("a1", path, path, role); });
  }
  // Stores a message as if an earlier sync had fetched it. Just seen and flagged are taken from
  // fl; its other flags are not written to the summary.
  void put(std::int64_t f, std::uint32_t uid, const RemoteFlags& fl = {}) {
    Summary s = message(uid, "m").summary;
    s.account = "a1";
    s.seen = fl.seen;
    s.flagged = fl.flagged;
    db.exec([&](store::Store& st) { return st.put_message(f, uid, s, 10); });
  }
  // Adds to the flag queue and leaves the message row to the caller. A test that also needs the
  // local row to show the change calls set_flags itself.
  void queue(std::int64_t f, std::uint32_t uid, const RemoteFlags& before,
             const RemoteFlags& after) {
    db.exec([&](store::Store& s) { return s.queue_flags(f, uid, "a1", before, after); });
  }
  // ASSERT_TRUE returns from this helper alone, so a move that could not be queued marks the test
  // failed while its body runs on.
  void queue_move(std::int64_t f, const std::string& own, std::uint32_t uid,
                  const std::string& to) {
    ASSERT_TRUE(*db.with([&](store::Store& s) { return s.queue_move("a1", f, uid, own, to); }));
  }
  // Returns the UIDs the store holds for a folder. The lambda returns Status because
  // ORLIX_TRY_ASSIGN leaves it early with the error when the read fails.
  std::vector<std::uint32_t> known(std::int64_t f) {
    std::vector<std::uint32_t> out;
    db.exec([&](store::Store& s) -> Status {
      ORLIX_TRY_ASSIGN(auto k, s.known(f));
      for (const auto& [uid, _] : k) out.push_back(uid);
      return ok();
    });
    // ElementsAre compares position by position, so the result must not depend on the order in
    // which the store's map is walked.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::set<std::uint32_t> pending(std::int64_t f) {
    return *db.with([&](store::Store& s) { return s.pending_uids(f); });
  }
  // Reads the move queue as the flush left it: the copy is taken before retry_moves marks the
  // entries uncertain. Reading has a side effect, so a second call, or a later flush, sees the
  // same moves as uncertain.
  std::vector<store::PendingMove> moves() {
    // take_moves marks them being sent; put them back as uncertain ones are read again.
    auto m = *db.with([&](store::Store& s) { return s.take_moves("a1"); });
    db.exec([&](store::Store& s) { return s.retry_moves("a1"); });
    return m;
  }
  // Without a path this syncs the whole account, with one just that folder. A test may replace
  // notify beforehand, as it is read at the time of the call.
  Status sync(std::optional<std::string> path = std::nullopt) {
    return sync_account(Backend{&server, nullptr}, db.account, notify, path);
  }

  testing::TempStore db;
  FakeImap server;
  // Counts announcements over the whole test. A test with several syncs sets it back to 0 by hand
  // before the one it measures.
  int notes = 0;
  // A wrong payload fails the assertion and returns before the count goes up, so it also shows as
  // a missing announcement. The payload names the account and no folder.
  Notifier notify = [this](const json::Value& v) {
    ASSERT_EQ(v.dump(), R"({"account":"a1"})");
    ++notes;
  };
};

// Changes are grouped by folder and by what differs between before and after. Messages 1 and 2
// both go from unseen to seen and share one STORE; 3 also gains flagged, and 4 carries another
// flag, so both go alone.
TEST_F(SyncTest, FlagChangesGoOneCallPerIdenticalChange) {
  auto inbox = folder("INBOX", "inbox");
  for (std::uint32_t u = 1; u <= 5; ++u) put(inbox, u);
  queue(inbox, 1, flags(false), flags(true));
  queue(inbox, 2, flags(false), flags(true));
  queue(inbox, 3, flags(false), flags(true, true));  // also flagged: its own call
  queue(inbox, 4, flags(false, false, {"x"}), flags(true, false, {"x"}));  // other before labels
  queue(inbox, 5, flags(false), flags(false));                             // changed back: no call
  auto out = flush(Backend{&server, nullptr}, db.account);
  ASSERT_TRUE(out);
  // Flag changes alone give the caller no folder to sync again and nothing to announce. Compare
  // the moves below, which fill touched or set changed.
  EXPECT_TRUE(out->touched.empty());
  EXPECT_FALSE(out->changed);
  // A dash means the flag is left alone: message 1 changed seen but not flagged, which gives
  // seen=1 flagged=-.
  EXPECT_THAT(server.calls,
              ElementsAre("store INBOX 1,2 seen=1 flagged=-", "store INBOX 3 seen=1 flagged=1",
                          "store INBOX 4 seen=1 flagged=-"));
  // Message 5, whose before and after are equal, must leave the queue too, although nothing was
  // sent for it.
  EXPECT_TRUE(pending(inbox).empty());
}

// Empty queues are a success, not an error, and cost no command.
TEST_F(SyncTest, NothingQueuedAsksNothing) {
  auto out = flush(Backend{&server, nullptr}, db.account);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->touched.empty());
  EXPECT_FALSE(out->changed);
  EXPECT_TRUE(server.calls.empty());
}

TEST_F(SyncTest, AChangeQueuedDuringTheCallStaysQueued) {
  auto inbox = folder("INBOX", "inbox");
  put(inbox, 1);
  queue(inbox, 1, flags(false), flags(true));
  // The hook runs while the STORE for seen=1 is under way and queues a newer state with flagged
  // added. Settling must remove just what was sent; clearing by UID alone would lose the flagged
  // change.
  server.during_store = [&] { queue(inbox, 1, flags(false), flags(true, true)); };
  ASSERT_TRUE(flush(Backend{&server, nullptr}, db.account));
  EXPECT_EQ(pending(inbox), std::set<std::uint32_t>{1});
}

// Covers the three kinds of failure for a flag change. Two folders with one change each make two
// STORE calls, so INBOX gets the first scripted outcome and Sent the second.
TEST_F(SyncTest, FlagOutcomes) {
  auto inbox = folder("INBOX", "inbox");
  auto sent = folder("Sent", "sent");
  put(inbox, 1);
  put(sent, 2);
  queue(inbox, 1, flags(false), flags(true));
  queue(sent, 2, flags(false), flags(true));
  queue_move(inbox, "INBOX", 1, "Sent");

  // Refused is dropped, put off stays; neither stops the flush.
  server.store_outcomes = {Failure{FailureKind::Refused, "No."},
                           Failure{FailureKind::Temporary, "Later."}};
  ::testing::internal::CaptureStderr();
  // The flush as a whole still succeeds; the two failures show up on stderr and in what stays
  // queued.
  ASSERT_TRUE(flush(Backend{&server, nullptr}, db.account));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orlix-mail: a1: the server refused a flag change in INBOX: No.\n"),
            std::string::npos);
  EXPECT_NE(err.find("orlix-mail: a1: the server put off a flag change in Sent: Later.\n"),
            std::string::npos);
  EXPECT_TRUE(pending(inbox).empty());
  EXPECT_EQ(pending(sent), std::set<std::uint32_t>{2});
  // Moves go after the flag changes, and a failed flag change does not hold them back. This first
  // attempt is not careful.
  EXPECT_EQ(server.calls.back(), "move INBOX 1 Sent careful=false");

  // A broken connection ends the flush before the moves.
  auto again = folder("Drafts", "drafts");
  // The change put off for Sent is still queued, so two STORE calls are due here. A single call in
  // the log therefore proves that the first broken one stopped the rest.
  put(again, 3);
  queue(again, 3, flags(false), flags(true));
  queue_move(again, "Drafts", 3, "Sent");
  server.calls.clear();
  server.store_outcomes = {Failure{FailureKind::Connection, "The connection broke."}};
  auto out = flush(Backend{&server, nullptr}, db.account);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The connection broke.");
  EXPECT_EQ(server.calls.size(), 1u);
  auto left = moves();
  ASSERT_EQ(left.size(), 1u);
  // The flush ended before it took any moves from the queue, so this one is still certain. Once
  // the moves have been taken, a broken connection makes them all uncertain, as a later test
  // shows.
  EXPECT_FALSE(left[0].uncertain);
}

// Moves are grouped by source and destination: 1 and 2 go to Archive in one call, 3 to Trash in
// another. Message 4 is stored now but queued only for the refusal at the end.
TEST_F(SyncTest, MoveOutcomesAndCarefulRetry) {
  auto inbox = folder("INBOX", "inbox");
  folder("Archive", "archive");
  folder("Trash", "trash");
  for (std::uint32_t u = 1; u <= 4; ++u) put(inbox, u);
  queue_move(inbox, "INBOX", 1, "Archive");
  queue_move(inbox, "INBOX", 2, "Archive");
  queue_move(inbox, "INBOX", 3, "Trash");

  // Put off: marked uncertain, then moved carefully; reported once.
  server.move_outcomes = {Failure{FailureKind::Temporary, "Busy."}};
  ::testing::internal::CaptureStderr();
  auto first = flush(Backend{&server, nullptr}, db.account);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "orlix-mail: a1: the server put off a move from INBOX to Archive: Busy.\n"),
            std::string::npos);
  ASSERT_TRUE(first);
  // A destination counts as touched once its move went through. Archive was put off, so it is
  // missing here and appears after the second flush.
  EXPECT_THAT(first->touched, ElementsAre("Trash"));
  // Message 3 left the local folder when its move succeeded. 1 and 2 stay until theirs does, and 4
  // was not queued.
  EXPECT_THAT(known(inbox), ElementsAre(1, 2, 4));
  server.calls.clear();
  auto second = flush(Backend{&server, nullptr}, db.account);
  ASSERT_TRUE(second);
  // The retry keeps the group together and is sent as careful, because the earlier attempt left
  // its outcome open.
  EXPECT_THAT(server.calls, ElementsAre("move INBOX 1,2 Archive careful=true"));
  EXPECT_THAT(second->touched, ElementsAre("Archive"));
  EXPECT_THAT(known(inbox), ElementsAre(4));

  // Refused: dropped, the message stays, a change without a folder.
  queue_move(inbox, "INBOX", 4, "Trash");
  server.move_outcomes = {Failure{FailureKind::Refused, "No."}};
  ::testing::internal::CaptureStderr();
  auto third = flush(Backend{&server, nullptr}, db.account);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "orlix-mail: a1: the server refused a move from INBOX to Trash: No.\n"),
            std::string::npos);
  ASSERT_TRUE(third);
  // No folder needs a sync, yet the account changed, since the message that was on its way to
  // Trash stays in INBOX. Callers have to look at changed as well as touched.
  EXPECT_TRUE(third->changed);
  EXPECT_TRUE(third->touched.empty());
  EXPECT_TRUE(moves().empty());
  EXPECT_THAT(known(inbox), ElementsAre(4));
}

// A flag change made while its message's move is sent goes to the moved copy: placed by the
// server's COPYUID under the UIDVALIDITY stored for the destination, while the destination's
// SELECT still answers it, else by a Message-ID only one message there has. One that neither
// places is dropped, and the account says so. A COPYUID the destination no longer numbers by
// (made anew before the change goes) is sent nowhere and not kept in the moved map.
TEST_F(SyncTest, AChangeDuringAMoveIsPlacedByCopyUidOrAUniqueMessageId) {
  // One row of the table: what the server knows about the moved message, and where a flag change
  // made during the move must end up.
  struct Case {
    const char* what;
    std::optional<std::string> message_id;
    Uids found;                          // what the destination's search by Message-ID finds
    std::optional<std::uint32_t> told;   // the UIDVALIDITY of the COPYUID, none when not told
    std::uint32_t selected;              // what the destination's SELECT answers after the move
    std::optional<std::uint32_t> there;  // where the change goes
    std::optional<std::uint32_t> kept;   // the moved map's UID
  };
  // The COPYUID always offers UID 41 and the stored UIDVALIDITY is 7, so 41 is used only when told
  // and selected are both 7. Otherwise a single search match, UID 30, takes the change; no match
  // or two matches drop it. A place found by Message-ID is not entered in the moved map, so kept
  // is 41 or none.
  const Case cases[] = {
      {"a unique Message-ID, no COPYUID", "<a@x>", {30}, std::nullopt, 7, 30, std::nullopt},
      {"no Message-ID, no COPYUID", std::nullopt, {}, std::nullopt, 7, std::nullopt, std::nullopt},
      {"no Message-ID, COPYUID", std::nullopt, {}, 7, 7, 41, 41},
      {"a shared Message-ID, COPYUID", "<b@x>", {30, 31}, 7, 7, 41, 41},
      {"a shared Message-ID, COPYUID of another UIDVALIDITY",
       "<b@x>",
       {30, 31},
       8,
       7,
       std::nullopt,
       std::nullopt},
      {"no Message-ID, COPYUID, the destination made anew",
       std::nullopt,
       {},
       7,
       9,
       std::nullopt,
       std::nullopt},
      {"a Message-ID gone with the old destination, COPYUID, made anew",
       "<c@x>",
       {},
       7,
       9,
       std::nullopt,
       std::nullopt},
      {"a shared Message-ID, COPYUID, made anew",
       "<d@x>",
       {30, 31},
       7,
       9,
       std::nullopt,
       std::nullopt},
      {"a unique Message-ID, COPYUID, made anew", "<e@x>", {30}, 7, 9, 30, std::nullopt},
  };
  auto inbox = folder("INBOX", "inbox");
  auto archive = folder("Archive", "archive");
  // Gives Archive the stored UIDVALIDITY 7 that the COPYUID's value is compared with. The case
  // told 8 fails on this.
  db.exec([&](store::Store& s) { return s.set_folder_state(archive, 7, 100); });
  auto moves = std::make_shared<MoveMemory>();
  // Shares the move memory with the test, which reads the notices and the moved map out of it
  // after each flush.
  AccountStore account{db.store, "a1", moves};
  std::uint32_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Store and move memory live through all the cases, and moved is keyed by an id made from the
    // UID. A new UID per case keeps an earlier entry from answering for a later one.
    ++uid;
    Summary s = message(uid, "m").summary;
    s.account = "a1";
    s.message_id = c.message_id;
    db.exec([&](store::Store& st) { return st.put_message(inbox, uid, s, 10); });
    queue_move(inbox, "INBOX", uid, "Archive");
    server.calls.clear();
    server.with_message_id.clear();
    // An earlier case may have left Archive at 9, so the destination starts each flush at the
    // stored 7 again.
    server.uidvalidities = {{"Archive", 7}};
    if (c.message_id) server.with_message_id[{"Archive", *c.message_id}] = c.found;
    if (c.told) server.copy_uids = {CopyUids{c.told, {{uid, 41}}}};
    // The change is queued after the flag changes have gone out and while the message is leaving
    // INBOX, so its old UID is no use any more. The destination's new UIDVALIDITY also takes
    // effect only now, after the move has begun.
    server.during_move = [&] {
      queue(inbox, uid, flags(false), flags(true));
      server.uidvalidities["Archive"] = c.selected;
    };
    (void)moves->with([](Moves& m) { m.notices.clear(); });
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(flush(Backend{&server, nullptr}, account));
    (void)::testing::internal::GetCapturedStderr();
    // The move comes first, then at most one STORE in the destination. Searches by Message-ID do
    // not appear in this log.
    std::vector<std::string> calls = {fmt::format("move INBOX {} Archive careful=false", uid)};
    if (c.there) calls.push_back(fmt::format("store Archive {} seen=1 flagged=-", *c.there));
    EXPECT_EQ(server.calls, calls);
    std::vector<std::string> told;
    for (const auto& n : account.notices()) told.push_back(n.text);
    // A change that was dropped must give exactly one notice, and a change that was placed none.
    EXPECT_EQ(told,
              c.there ? std::vector<std::string>{} : std::vector<std::string>{kChangeNotPlaced});
    // The moved map is keyed by the id the message had in its old folder, so the lookup uses inbox
    // and the old UID.
    const std::string old = store::message_id("a1", inbox, uid);
    auto placed = moves->with([&](Moves& m) -> std::optional<std::uint32_t> {
      auto it = m.moved.find(old);
      return it == m.moved.end() ? std::nullopt : it->second.uid;
    });
    EXPECT_EQ(*placed, c.kept);
  }
}

// A folder made anew during a flush, after the flush asked its UIDVALIDITY: no later command
// goes to its stored UIDs; each message is matched again by its Message-ID (one match), and a
// change whose message is not found is not sent anywhere.
TEST_F(SyncTest, AFolderMadeAnewDuringAFlushGetsNoStoredUid) {
  auto inbox = folder("INBOX", "inbox");
  folder("Archive", "archive");
  // Store and server agree on 7 when the flush starts, so the first STORE may use stored UIDs.
  db.exec([&](store::Store& s) { return s.set_folder_state(inbox, 7, 100); });
  for (std::uint32_t u = 1; u <= 5; ++u) {
    Summary m = message(u, "m").summary;
    m.account = "a1";
    // Matching again after the folder is made anew works by Message-ID, so each message needs one
    // of its own.
    m.message_id = fmt::format("<{}@x>", u);
    db.exec([&](store::Store& s) { return s.put_message(inbox, u, m, 10); });
  }
  server.uidvalidities = {{"INBOX", 7}};
  queue(inbox, 1, flags(false), flags(true));
  // Messages 2 and 3 change flagged while 1 changes seen, so 1 goes alone in the first STORE. This
  // pair and the pair of moves are still unsent when the folder is made anew.
  queue(inbox, 2, flags(false), flags(false, true));
  queue(inbox, 3, flags(false), flags(false, true));
  queue_move(inbox, "INBOX", 4, "Archive");
  queue_move(inbox, "INBOX", 5, "Archive");
  // The first STORE is the last command under 7; only 2 and 4 are in the new folder.
  server.during_store = [&] {
    server.during_store = nullptr;
    server.uidvalidities["INBOX"] = 8;
    server.with_message_id = {{{"INBOX", "<2@x>"}, {12}}, {{"INBOX", "<4@x>"}, {14}}};
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flush(Backend{&server, nullptr}, db.account));
  (void)::testing::internal::GetCapturedStderr();
  // The group of 2 and 3 shrinks to UID 12 and the move of 4 and 5 to UID 14, because 3 and 5 have
  // no match in the new folder. Sending the old 2 or 4 could hit other messages.
  EXPECT_THAT(server.calls,
              ElementsAre("store INBOX 1 seen=1 flagged=-", "store INBOX 12 seen=- flagged=1",
                          "move INBOX 14 Archive careful=false"));
  // What could not be matched is settled as well: the change of 3 and the move of 5 do not wait
  // for the next flush.
  EXPECT_TRUE(pending(inbox).empty());
  EXPECT_TRUE(moves().empty());
}

// The whole move queue is marked as being sent before the first call. When the connection breaks
// on the Archive move, the Trash move is therefore uncertain too, although one call was made.
TEST_F(SyncTest, ABrokenConnectionDuringMovesLeavesEveryUnsettledMoveUncertain) {
  auto inbox = folder("INBOX", "inbox");
  folder("Archive", "archive");
  folder("Trash", "trash");
  put(inbox, 1);
  put(inbox, 2);
  queue_move(inbox, "INBOX", 1, "Archive");
  queue_move(inbox, "INBOX", 2, "Trash");
  server.move_outcomes = {Failure{FailureKind::Connection, "The connection broke."}};
  auto out = flush(Backend{&server, nullptr}, db.account);
  ASSERT_FALSE(out);
  EXPECT_EQ(server.calls.size(), 1u);
  auto left = moves();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].uncertain);
  EXPECT_TRUE(left[1].uncertain);  // never attempted, still careful next time
}

// However many groups a folder has, its UIDVALIDITY is asked once per flush, and each flush
// asks again: after a change every group goes as the server numbers its messages now.
TEST_F(SyncTest, EachFolderIsAskedItsUidValidityOncePerFlush) {
  auto inbox = folder("INBOX", "inbox");
  auto sent = folder("Sent", "sent");
  folder("Archive", "archive");
  folder("Trash", "trash");
  // The two folders with queued work get a stored UIDVALIDITY to compare. Archive and Trash are
  // destinations here and are not asked.
  for (auto f : {inbox, sent})
    db.exec([&](store::Store& s) { return s.set_folder_state(f, 7, 100); });
  for (std::uint32_t u = 1; u <= 6; ++u) {
    Summary m = message(u, "m").summary;
    m.account = "a1";
    m.message_id = fmt::format("<{}@x>", u);
    // Message 5 goes to Sent, the others to INBOX. Message 6 has nothing queued until the second
    // flush.
    db.exec([&](store::Store& s) { return s.put_message(u == 5 ? sent : inbox, u, m, 10); });
  }
  server.uidvalidities = {{"INBOX", 7}, {"Sent", 7}};
  queue(inbox, 1, flags(false), flags(true));
  queue(inbox, 2, flags(false), flags(false, true));
  queue(sent, 5, flags(false), flags(true));
  queue_move(inbox, "INBOX", 3, "Archive");
  queue_move(inbox, "INBOX", 4, "Trash");
  ASSERT_TRUE(flush(Backend{&server, nullptr}, db.account));
  // INBOX has four groups, two of flag changes and two moves, and Sent has one, yet each folder is
  // asked once.
  EXPECT_THAT(server.uidvalidity_asked, ElementsAre("INBOX", "Sent"));
  EXPECT_THAT(server.calls,
              ElementsAre("store INBOX 1 seen=1 flagged=-", "store INBOX 2 seen=- flagged=1",
                          "store Sent 5 seen=1 flagged=-", "move INBOX 3 Archive careful=false",
                          "move INBOX 4 Trash careful=false"));

  // Between the flushes INBOX is made anew: 1, 2 and 6 are now 11, 12 and 16, while the store
  // still has the old UIDs.
  server.uidvalidities["INBOX"] = 8;
  server.with_message_id = {
      {{"INBOX", "<1@x>"}, {11}}, {{"INBOX", "<2@x>"}, {12}}, {{"INBOX", "<6@x>"}, {16}}};
  server.uidvalidity_asked.clear();
  server.calls.clear();
  queue(inbox, 1, flags(true), flags(false));
  queue(inbox, 2, flags(false, true), flags(false));
  queue_move(inbox, "INBOX", 6, "Archive");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(flush(Backend{&server, nullptr}, db.account));
  (void)::testing::internal::GetCapturedStderr();
  // Sent has nothing queued this time, so it is not asked.
  EXPECT_THAT(server.uidvalidity_asked, ElementsAre("INBOX"));
  // One answer serves all three groups: both flag changes and the move use the new UIDs. A flag
  // taken away is sent as 0, unlike the dash for one left alone.
  EXPECT_THAT(server.calls,
              ElementsAre("store INBOX 11 seen=0 flagged=-", "store INBOX 12 seen=- flagged=0",
                          "move INBOX 16 Archive careful=false"));
  EXPECT_TRUE(pending(inbox).empty());
  EXPECT_TRUE(moves().empty());
}

// A sync of the whole account takes one folder per role. Sent2 is listed first, but Sent comes
// first by path and wins. All has a role and is still left out, as is Notes, which has none.
TEST_F(SyncTest, RolesInOrderFirstByPathAndRolelessOnlyWhenTouchedOrNamed) {
  server.listing = {{"INBOX", "Inbox", "inbox"}, {"Sent2", "Sent 2", "sent"},
                    {"Junk", "Junk", "junk"},    {"Sent", "Sent", "sent"},
                    {"All", "All Mail", "all"},  {"Notes", "Notes", std::nullopt}};
  ASSERT_TRUE(sync());
  EXPECT_THAT(server.calls,
              ElementsAre("folders", "sync INBOX known=0 window=500",
                          "sync Sent known=0 window=500", "sync Junk known=0 window=500"));
  EXPECT_EQ(notes, 1);  // the folder list changed

  // A move into a roleless folder syncs it after the role folders.
  auto inbox = *db.with([](store::Store& s) { return s.folder_by_path("a1", "INBOX"); });
  // The store needs a message in INBOX before it can be moved. The move goes out ahead of the
  // listing, so INBOX is synced with known=0 again.
  put(inbox->id, 7);
  queue_move(inbox->id, "INBOX", 7, "Notes");
  server.calls.clear();
  notes = 0;
  ASSERT_TRUE(sync());
  EXPECT_THAT(server.calls,
              ElementsAre("move INBOX 7 Notes careful=false", "folders",
                          "sync INBOX known=0 window=500", "sync Sent known=0 window=500",
                          "sync Junk known=0 window=500", "sync Notes known=0 window=500"));
  EXPECT_EQ(notes, 1);  // the flush's announcement rides on the first folder

  // Named: stored ones are synced without listing.
  server.calls.clear();
  // Naming a folder reaches one that the sync of the whole account passes over. The first sync
  // stored All, so no listing is needed.
  ASSERT_TRUE(sync("All"));
  EXPECT_THAT(server.calls, ElementsAre("sync All known=0 window=500"));
}

// A named folder the store does not have is looked up in a listing, and a name missing there too
// is an error.
TEST_F(SyncTest, NamedFolderNotStored) {
  server.listing = {{"INBOX", "Inbox", "inbox"}, {"Lists/a", "a", std::nullopt}};
  ASSERT_TRUE(sync("Lists/a"));
  EXPECT_THAT(server.calls, ElementsAre("folders", "sync Lists/a known=0 window=500"));
  // The other listed folder is neither stored nor announced.
  EXPECT_FALSE(*db.with([](store::Store& s) { return s.folder_by_path("a1", "INBOX"); }));
  EXPECT_EQ(notes, 0);
  auto missing = sync("Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "That folder is not on the server.");
}

// The move makes Old a touched folder, but the listing no longer has it. It is dropped along with
// the message stored in it, and no sync is sent for it.
TEST_F(SyncTest, VanishedFoldersGoAndATouchedOneDroppedIsSkipped) {
  auto inbox = folder("INBOX", "inbox");
  auto old = folder("Old", std::nullopt);
  put(old, 1);
  put(inbox, 2);
  queue_move(inbox, "INBOX", 2, "Old");
  server.listing = {{"INBOX", "Inbox", "inbox"}};
  ASSERT_TRUE(sync());
  EXPECT_THAT(server.calls, ElementsAre("move INBOX 2 Old careful=false", "folders",
                                        "sync INBOX known=0 window=500"));
  EXPECT_FALSE(*db.with([](store::Store& s) { return s.folder_by_path("a1", "Old"); }));
  // The settled move and the dropped folder share one announcement.
  EXPECT_EQ(notes, 1);

  // An empty listing drops every folder; the pending announcement still goes once.
  server.listing.clear();
  notes = 0;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(db.with([](store::Store& s) { return s.folders("a1"); })->empty());
  EXPECT_EQ(notes, 1);
}

// Neither folder has a role and a refused move touches none, so no folder sync is there to carry
// the announcement. The listing matches the stored folders, which leaves the refusal as the one
// change to announce.
TEST_F(SyncTest, RefusedMoveWithoutSyncedFoldersAnnouncesOnceAfterTheListing) {
  auto notes_folder = folder("Notes", std::nullopt);
  put(notes_folder, 1);
  folder("Other", std::nullopt);
  queue_move(notes_folder, "Notes", 1, "Other");
  server.listing = {{"Notes", "Notes", std::nullopt}, {"Other", "Other", std::nullopt}};
  server.move_outcomes = {Failure{FailureKind::Refused, "No."}};
  std::vector<std::string> seen_calls;
  // Replaces the fixture's notifier to record how far the server calls had got when the
  // announcement came.
  notify = [&](const json::Value&) {
    ++notes;
    seen_calls = server.calls;
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(seen_calls.back(), "folders");
}

TEST_F(SyncTest, FlagsNewMailWindowAndQueuedChanges) {
  server.listing = {{"INBOX", "Inbox", "inbox"}};
  // Holds the server's side of INBOX by reference, so the edits below script what the next sync
  // sees.
  auto& st = server.states["INBOX"];
  st.uidvalidity = 7;
  st.flags = {{1, flags(false)}, {2, flags(false)}, {3, flags(false)}};
  st.messages = {message(1, "a"), message(2, "b"), message(3, "c")};
  st.calendars = {{2, "BEGIN:VCALENDAR"}};
  ASSERT_TRUE(sync());
  auto inbox = db.with([](store::Store& s) { return s.folder_by_path("a1", "INBOX"); })->value().id;
  EXPECT_THAT(known(inbox), ElementsAre(1, 2, 3));

  // Seen on the server: 1 takes it, 2 keeps its queued local change; 1 fell out of the window,
  // but its queued move keeps it until the move has been settled.
  queue(inbox, 2, flags(false), flags(false, true));
  // The local row must show the queued change as well, or there would be nothing for the sync to
  // preserve.
  db.exec([&](store::Store& s) { return s.set_flags(inbox, 2, flags(false, true)); });
  st.flags = {{2, flags(true)}, {3, flags(true)}, {4, flags(false)}};
  st.messages = {message(4, "d")};
  // Both the flag change and the move are put off, so they are still queued when INBOX is synced.
  // Were they settled by the flush, nothing would protect messages 1 and 2.
  server.store_outcomes = {Failure{FailureKind::Temporary, "Later."}};
  server.move_outcomes = {Failure{FailureKind::Temporary, "Later."}};
  folder("Trash", "trash");
  // Trash must also be in the listing, or the sync would drop it as vanished.
  server.listing.push_back({"Trash", "Trash", "trash"});
  queue_move(inbox, "INBOX", 1, "Trash");
  notes = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_THAT(known(inbox), ElementsAre(1, 2, 3, 4));
  auto k = *db.with([&](store::Store& s) { return s.known(inbox); });
  // Message 2 keeps its local flagged and does not take the server's seen, while 3, with nothing
  // queued, does take it.
  EXPECT_EQ(k.at(2), flags(false, true));
  EXPECT_EQ(k.at(3), flags(true));
  EXPECT_EQ(notes, 1);

  // Once both queues are empty the server's flags win and the message outside the window goes.
  server.calls.clear();
  // No outcomes are scripted any more, so the flush settles the flag change and the move before
  // INBOX is synced.
  ASSERT_TRUE(sync());
  k = *db.with([&](store::Store& s) { return s.known(inbox); });
  EXPECT_EQ(k.size(), 3u);
  EXPECT_FALSE(k.contains(1));
  // The scripted flags still say seen and not flagged for message 2. With its queue entry gone,
  // the sync takes them over the local flagged.
  EXPECT_EQ(k.at(2), flags(true));
}

TEST_F(SyncTest, AUidValidityResetEmptiesTheFolderAndItsQueues) {
  server.listing = {{"INBOX", "Inbox", "inbox"}};
  auto& st = server.states["INBOX"];
  st.uidvalidity = 1;
  st.flags = {{1, flags(false)}, {2, flags(false)}};
  st.messages = {message(1, "a"), message(2, "b")};
  ASSERT_TRUE(sync());
  auto inbox = db.with([](store::Store& s) { return s.folder_by_path("a1", "INBOX"); })->value().id;
  queue(inbox, 1, flags(false), flags(true));
  // Puts the change off, so it is still queued when the sync finds the new UIDVALIDITY.
  server.store_outcomes = {Failure{FailureKind::Temporary, "Later."}};

  st.uidvalidity = 2;
  st.flags = {};
  st.messages = {};
  server.calls.clear();
  notes = 0;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(sync());
  (void)::testing::internal::GetCapturedStderr();
  // The first answer comes under UIDVALIDITY 2 while the store has 1. The folder is emptied and
  // asked again as if new, hence known=2 and then known=0.
  EXPECT_THAT(server.calls,
              ElementsAre("store INBOX 1 seen=1 flagged=-", "folders",
                          "sync INBOX known=2 window=500", "sync INBOX known=0 window=500"));
  EXPECT_TRUE(known(inbox).empty());
  // The queued change named UID 1 under the old numbering, so it is discarded with the messages
  // and not retried.
  EXPECT_TRUE(pending(inbox).empty());
  EXPECT_EQ(notes, 1);  // changed, though the window is empty
}

// The folder's result is one write: a store failure in its middle (here at the new message's
// invitation) leaves every row of the folder as it was, and the next sync writes it whole.
TEST_F(SyncTest, AFailureInTheMiddleOfAFolderWriteLeavesTheFolderAsItWas) {
  server.listing = {{"INBOX", "Inbox", "inbox"}};
  auto& st = server.states["INBOX"];
  st.uidvalidity = 7;
  st.flags = {{1, flags(false)}, {2, flags(false)}, {3, flags(false)}};
  st.messages = {message(1, "a"), message(2, "b"), message(3, "c")};
  ASSERT_TRUE(sync());
  auto inbox = db.with([](store::Store& s) { return s.folder_by_path("a1", "INBOX"); })->value().id;

  // This result needs every kind of write: 1 is removed, 2 becomes seen, 4 and 5 are added, and 5
  // brings an invitation. The failure then has earlier changes to undo.
  st.flags = {{2, flags(true)}, {3, flags(false)}, {4, flags(false)}, {5, flags(false)}};
  st.messages = {message(4, "d"), message(5, "e")};
  st.calendars = {{5, "BEGIN:VCALENDAR"}};
  // A second connection to the same database file. The trigger is part of the schema, so it also
  // fires for inserts made by the store's own connection.
  auto side = sql::Db::open((db.dir / "mail.sqlite3").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(side);
  // In SQLite, RAISE(ABORT) undoes the failing statement but keeps earlier ones of the same
  // transaction. The folder stays as it was only if the store rolls back the whole write.
  ASSERT_TRUE(
      side->exec("CREATE TRIGGER refuse BEFORE INSERT ON invite BEGIN "
                 "SELECT RAISE(ABORT, 'no room'); END"));
  auto failed = sync();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The local copy of your mail could not be read: no room");
  // Message 1 is still there and 4 is not, so neither the removal nor the insert before the
  // invitation was kept.
  EXPECT_THAT(known(inbox), ElementsAre(1, 2, 3));
  auto k = *db.with([&](store::Store& s) { return s.known(inbox); });
  EXPECT_EQ(k.at(2), flags(false));

  ASSERT_TRUE(side->exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(sync());
  // The failed attempt did not count as done: the same server state is now written in full, with 1
  // gone and 4 and 5 added.
  EXPECT_THAT(known(inbox), ElementsAre(2, 3, 4, 5));
  k = *db.with([&](store::Store& s) { return s.known(inbox); });
  EXPECT_EQ(k.at(2), flags(true));
}

// INBOX is synced, Sent fails and Trash is never asked. The error text reaches the caller
// unchanged, and what INBOX wrote is kept.
TEST_F(SyncTest, TheFirstErrorEndsTheSync) {
  server.listing = {
      {"INBOX", "Inbox", "inbox"}, {"Sent", "Sent", "sent"}, {"Trash", "Trash", "trash"}};
  server.states["INBOX"].flags = {{1, flags(false)}};
  server.states["INBOX"].messages = {message(1, "a")};
  server.sync_fail["Sent"] = "The server took too long to answer.";
  auto out = sync();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The server took too long to answer.");
  EXPECT_THAT(server.calls, ElementsAre("folders", "sync INBOX known=0 window=500",
                                        "sync Sent known=0 window=500"));
  EXPECT_EQ(notes, 1);  // the inbox's change stands

  server.calls.clear();
  server.folders_fail = "Could not list the folders.";
  // The listing comes before any folder sync, so its error is returned although Sent is still
  // scripted to fail.
  EXPECT_EQ(sync().error(), "Could not list the folders.");
}

// The flush reads its queues from the store first, so a broken store ends it before any command.
// The queued change matters: with an empty queue the call log would be empty anyway.
TEST_F(SyncTest, ABrokenStoreLockEndsTheFlushBeforeTheServer) {
  auto inbox = folder("INBOX", "inbox");
  put(inbox, 1);
  queue(inbox, 1, flags(false), flags(true));
  db.store->break_for_test("a test");
  auto out = flush(Backend{&server, nullptr}, db.account);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "The mail service stopped: a test");
  EXPECT_TRUE(server.calls.empty());
}

}  // namespace
}  // namespace orlix_mail::service
