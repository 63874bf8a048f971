#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

class Queue : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    inbox = folder("a1", "INBOX", "inbox");
    archive = folder("a1", "Archive", "archive");
    put(inbox, 1, mail("a1", "one", 1, "<one@x>"));
  }
  std::int64_t sending(std::uint32_t uid) {
    return number("SELECT sending FROM pending_move WHERE folder = " + std::to_string(inbox) +
                  " AND uid = " + std::to_string(uid));
  }
  std::string dest(std::uint32_t uid) {
    auto db = side();
    auto st = db.prepare("SELECT dest FROM pending_move WHERE uid = ?1");
    EXPECT_TRUE(st->bind(1, std::int64_t{uid}));
    auto row = st->step();
    if (!row || !*row) return "(none)";
    return *st->text(0);
  }
  std::int64_t inbox = 0, archive = 0;
};

TEST_F(Queue, FlagChangesKeepTheFirstBeforeAndClearOnlyTheAfterSent) {
  const auto a = flags_of(false);
  const auto b = flags_of(true);
  const auto c = flags_of(true, true, false, false, {"x", "y"});
  const auto d = flags_of(false, true);
  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", a, b));
  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", b, c));
  EXPECT_EQ(*store().pending_flags("a1"), (std::vector<PendingFlags>{{inbox, "INBOX", 1, a, c}}));
  EXPECT_EQ(*store().pending_uids(inbox), (std::set<std::uint32_t>{1}));
  // The stored texts are what clear_pending compares against, so their form is fixed.
  {
    auto db = side();
    auto st = db.prepare("SELECT before, after FROM pending_flags");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->text(0),
              R"({"seen":false,"flagged":false,"answered":false,"draft":false,"labels":[]})");
    EXPECT_EQ(*st->text(1),
              R"({"seen":true,"flagged":true,"answered":false,"draft":false,"labels":["x","y"]})");
  }

  // Sent c; the user changed it to d meanwhile: the row stays with d.
  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", c, d));
  ASSERT_TRUE(store().clear_pending(inbox, 1, c));
  EXPECT_EQ(*store().pending_flags("a1"), (std::vector<PendingFlags>{{inbox, "INBOX", 1, a, d}}));
  // Labels in another order are another text.
  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", d, c));
  ASSERT_TRUE(store().clear_pending(inbox, 1, flags_of(true, true, false, false, {"y", "x"})));
  EXPECT_EQ(store().pending_flags("a1")->size(), 1u);
  ASSERT_TRUE(store().clear_pending(inbox, 1, c));
  EXPECT_TRUE(store().pending_flags("a1")->empty());

  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", a, b));
  ASSERT_TRUE(store().drop_pending(inbox, 1));
  EXPECT_TRUE(store().pending_uids(inbox)->empty());
}

TEST_F(Queue, DamagedFlagTextReadsAsEmptyAndVanishedFoldersAreLeftOut) {
  ASSERT_TRUE(store().queue_flags(inbox, 1, "a1", flags_of(true), flags_of(true)));
  ASSERT_TRUE(store().queue_flags(archive, 2, "a1", flags_of(true), flags_of(true)));
  ASSERT_TRUE(store().queue_flags(999, 3, "a1", flags_of(true), flags_of(true)));
  sql("UPDATE pending_flags SET after = '{\"seen\":tru' WHERE uid = 1");
  sql("UPDATE pending_flags SET before = '[true,true,true,true,[\"l\"]]' WHERE uid = 2");
  EXPECT_EQ(*store().pending_flags("a1"),
            (std::vector<PendingFlags>{
                {inbox, "INBOX", 1, flags_of(true), flags_of(false)},
                {archive, "Archive", 2, flags_of(true, true, true, true, {"l"}), flags_of(true)}}));
  EXPECT_TRUE(store().pending_flags("a2")->empty());
}

// One row per case: the sending state before, the destination asked for, then the answer
// and what is left.
struct MoveCase {
  std::optional<int> state;  // none: no queued move
  std::string to;
  bool answer;
  std::optional<int> state_after;
  std::string dest_after;
};

class QueueMove : public Queue, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(QueueMove, FollowsTheSendingState) {
  const auto& c = GetParam();
  if (c.state)
    sql("INSERT INTO pending_move (folder, uid, account, dest, sending) VALUES (" +
        std::to_string(inbox) + ", 1, 'a1', 'Archive', " + std::to_string(*c.state) + ")");
  auto r = store().queue_move("a1", inbox, 1, "INBOX", c.to);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, c.answer);
  EXPECT_EQ(sending(1), c.state_after ? *c.state_after : -1);
  EXPECT_EQ(dest(1), c.dest_after);
}

INSTANTIATE_TEST_SUITE_P(
    States, QueueMove,
    ::testing::Values(MoveCase{std::nullopt, "Archive", true, 0, "Archive"},
                      MoveCase{std::nullopt, "INBOX", true, std::nullopt, "(none)"},
                      MoveCase{0, "Trash", true, 0, "Trash"},
                      MoveCase{2, "Trash", true, 2, "Trash"},
                      MoveCase{0, "INBOX", true, std::nullopt, "(none)"},
                      // The uncertain move may have happened: its way back is kept.
                      MoveCase{2, "INBOX", false, 2, "Archive"},
                      MoveCase{1, "Trash", false, 1, "Archive"},
                      MoveCase{1, "INBOX", false, 1, "Archive"},
                      // The folder name is compared exactly.
                      MoveCase{0, "inbox", true, 0, "inbox"}));

TEST_F(Queue, MovingBackShowsTheMessageInItsOwnFolderAgain) {
  ASSERT_TRUE(*store().queue_move("a1", inbox, 1, "INBOX", "Archive"));
  EXPECT_EQ(store().list(Scope{std::nullopt, std::string("INBOX"), std::nullopt}, 10)->size(), 0u);
  ASSERT_TRUE(*store().queue_move("a1", inbox, 1, "INBOX", "INBOX"));
  EXPECT_EQ(store().list(Scope{std::nullopt, std::string("INBOX"), std::nullopt}, 10)->size(), 1u);
}

TEST_F(Queue, TakeMovesHandsOutOnlyLiveRowsAndMarksOnlyThose) {
  put(inbox, 2, mail("a1", "two", 2));
  put(inbox, 3, mail("a1", "three", 3));
  put(archive, 4, mail("a1", "four", 4));
  sql("INSERT INTO pending_move (folder, uid, account, dest, sending) VALUES "
      "(" +
      std::to_string(inbox) +
      ", 3, 'a1', 'Trash', 0), "
      "(" +
      std::to_string(inbox) +
      ", 2, 'a1', 'Archive', 2), "
      "(" +
      std::to_string(inbox) +
      ", 1, 'a1', 'Archive', 0), "
      "(" +
      std::to_string(archive) +
      ", 4, 'a1', 'INBOX', 1), "
      "(999, 5, 'a1', 'INBOX', 0), "
      "(" +
      std::to_string(inbox) + ", 9, 'a2', 'Archive', 0)");
  auto taken = store().take_moves("a1");
  ASSERT_TRUE(taken) << taken.error();
  // By folder, destination, UID; a row left being sent counts as uncertain.
  EXPECT_EQ(*taken, (std::vector<PendingMove>{{inbox, "INBOX", 1, "Archive", false},
                                              {inbox, "INBOX", 2, "Archive", true},
                                              {inbox, "INBOX", 3, "Trash", false},
                                              {archive, "Archive", 4, "INBOX", true}}));
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE account = 'a1' AND sending = 1"), 4);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE folder = 999"), 0);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE account = 'a2'"), 0);

  // Queued during the flush: stays waiting.
  put(inbox, 6, mail("a1", "six", 6));
  ASSERT_TRUE(*store().queue_move("a1", inbox, 6, "INBOX", "Archive"));
  ASSERT_TRUE(store().retry_moves("a1"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE account = 'a1' AND sending = 2"), 4);
  EXPECT_EQ(sending(6), 0);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE folder = 999"), 0);

  auto again = store().take_moves("a1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
  for (const auto& m : *again) EXPECT_EQ(m.uncertain, m.uid != 6) << m.uid;

  ASSERT_TRUE(store().drop_move(inbox, 1));
  ASSERT_TRUE(store().move_uncertain(inbox, 2));
  EXPECT_EQ(sending(1), -1);
  EXPECT_EQ(sending(2), 2);
  EXPECT_EQ(sending(3), 1);
}

TEST_F(Queue, FindMovedPrefersTheCopyInTheDestinationThenTheNewest) {
  put(archive, 10, mail("a1", "moved copy", 10, "<one@x>"));
  put(archive, 11, mail("a1", "newer copy", 11, "<one@x>"));
  ASSERT_TRUE(*store().queue_move("a1", inbox, 1, "INBOX", "Archive"));
  const MessageAt newest{archive, 11};
  EXPECT_EQ(*store().find_moved("a1", "<one@x>", archive), newest);

  ASSERT_TRUE(store().delete_messages(archive, {10, 11}));
  const MessageAt queued{inbox, 1};
  EXPECT_EQ(*store().find_moved("a1", "<one@x>", archive), queued);
  EXPECT_EQ(*store().find_moved("a2", "<one@x>", archive), std::nullopt);
  EXPECT_EQ(*store().find_moved("a1", "<other@x>", archive), std::nullopt);
  // Queued to somewhere else: not in the destination asked about.
  ASSERT_TRUE(*store().queue_move("a1", inbox, 1, "INBOX", "Trash"));
  EXPECT_EQ(*store().find_moved("a1", "<one@x>", archive), std::nullopt);
}

TEST_F(Queue, InvitesLeaveOutTrashJunkAndGoneMessages) {
  const auto trash = folder("a1", "Trash", "trash");
  const auto junk = folder("a1", "Junk", "junk");
  const auto plain = folder("a1", "Plain");
  put(plain, 2, mail("a1", "plain", 22));
  put(trash, 3, mail("a1", "trash", 33));
  put(junk, 4, mail("a1", "junk", 44));
  ASSERT_TRUE(store().put_invite("a1", inbox, 1, "old"));
  ASSERT_TRUE(store().put_invite("a1", inbox, 1, "BEGIN:VCALENDAR 1"));
  ASSERT_TRUE(store().put_invite("a1", plain, 2, "BEGIN:VCALENDAR 2"));
  ASSERT_TRUE(store().put_invite("a1", trash, 3, "BEGIN:VCALENDAR 3"));
  ASSERT_TRUE(store().put_invite("a1", junk, 4, "BEGIN:VCALENDAR 4"));
  ASSERT_TRUE(store().put_invite("a1", plain, 5, "no message"));

  auto rows = store().invites();
  ASSERT_TRUE(rows) << rows.error();
  std::sort(rows->begin(), rows->end(),
            [](const InviteRow& x, const InviteRow& y) { return x.date < y.date; });
  EXPECT_EQ(*rows,
            (std::vector<InviteRow>{{"a1", message_id("a1", inbox, 1), 1, "BEGIN:VCALENDAR 1"},
                                    {"a1", message_id("a1", plain, 2), 22, "BEGIN:VCALENDAR 2"}}));
}

// A copy to file in Sent stays, bytes whole, until it is dropped; its begun mark survives a
// reopening, which is what tells the next start to look for it on the server first.
TEST_F(Queue, KeptSentCopiesStayOldestFirstWithTheirBegunMark) {
  const std::string bytes("Message-ID: <s1@x>\r\n\r\n\0binary\xff\r\n", 30);
  auto first = store().keep_sent("a1", "<s1@x>", bytes);
  ASSERT_TRUE(first) << first.error();
  auto second = store().keep_sent("a1", "<s2@x>", "two");
  ASSERT_TRUE(second);
  ASSERT_TRUE(store().keep_sent("a2", "<other@x>", "other"));
  ASSERT_TRUE(store().mark_sent_begun(*second, true));
  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  EXPECT_EQ(*store().kept_sent("a1"), (std::vector<KeptSent>{{*first, "<s1@x>", bytes, false},
                                                             {*second, "<s2@x>", "two", true}}));
  ASSERT_TRUE(store().mark_sent_begun(*second, false));
  ASSERT_TRUE(store().drop_sent(*first));
  EXPECT_EQ(*store().kept_sent("a1"), (std::vector<KeptSent>{{*second, "<s2@x>", "two", false}}));
  EXPECT_EQ(store().kept_sent("a2")->size(), 1u);
}

// What is written and what is being sent: a slot holds one written row, replaced at each
// hand-over; a send takes the slot's row into a sending one, which a failure gives back to the
// slot unless a newer hand-over came meanwhile; a reopening leaves every row without its slot.
TEST_F(Queue, KeptMessagesFollowTheirSlotsAndOutliveTheRun) {
  auto rows = [&] { return *store().take_left_kept(); };
  auto row = [](std::int64_t id, const char* subject, bool sending,
                std::optional<std::string> invite = std::nullopt) {
    return KeptMessage{id,
                       "a1",
                       sending,
                       subject,
                       invite ? "" : std::string("{\"s\":1}"),
                       std::move(invite),
                       std::nullopt};
  };
  const std::string draft = "{\"s\":1}";
  ASSERT_TRUE(store().keep_written("composer", "a1", "First", draft));
  ASSERT_TRUE(store().keep_written("composer", "a1", "Second", draft));
  ASSERT_TRUE(store().keep_written("quick", "a1", "Quick", draft));
  EXPECT_EQ(number("SELECT COUNT(*) FROM kept_message"), 2);

  // A failed send without a newer hand-over: the slot's row again.
  auto sending = store().keep_sending(std::string("composer"), "a1", "Second", draft, std::nullopt);
  ASSERT_TRUE(sending) << sending.error();
  EXPECT_EQ(number("SELECT COUNT(*) FROM kept_message WHERE slot = 'composer'"), 0);
  ASSERT_TRUE(store().sending_failed(*sending, std::string("composer")));
  EXPECT_EQ(number("SELECT COUNT(*) FROM kept_message WHERE slot = 'composer' AND "
                   "state = 'written' AND subject = 'Second'"),
            1);
  // With one: the newer words stay, the sending row goes.
  sending = store().keep_sending(std::string("composer"), "a1", "Second", draft, std::nullopt);
  ASSERT_TRUE(store().keep_written("composer", "a1", "Newer", draft));
  ASSERT_TRUE(store().sending_failed(*sending, std::string("composer")));
  EXPECT_EQ(*store().kept(*sending), std::nullopt);
  EXPECT_EQ(number("SELECT COUNT(*) FROM kept_message WHERE slot = 'composer' AND "
                   "subject = 'Newer'"),
            1);
  ASSERT_TRUE(store().drop_written("quick"));

  auto cut = store().keep_sending(std::string("composer"), "a1", "In flight", draft, std::nullopt);
  auto answer = store().keep_sending(std::nullopt, "a1", "Accepted: Lunch", "", "Lunch");
  ASSERT_TRUE(cut && answer);
  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  EXPECT_EQ(rows(), (std::vector<KeptMessage>{row(*cut, "In flight", true),
                                              row(*answer, "Accepted: Lunch", true, "Lunch")}));
  // Left rows hold no slot: a new hand-over of the same slot is a row of its own.
  ASSERT_TRUE(store().keep_written("composer", "a1", "This run", draft));
  EXPECT_EQ(rows().size(), 3u);
  ASSERT_TRUE(store().drop_kept(*cut));
  ASSERT_TRUE(store().delete_account("a1"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM kept_message"), 0);
}

// The Message-ID a row's Drafts copy is written with stays with the row while its words stay
// (a hand-over of the same words, a reopening), and goes when a hand-over brings other words or
// another account: a copy written with it holds what the row held then.
TEST_F(Queue, AKeptRowsMessageIdStaysOnlyWithTheWordsItWasChosenFor) {
  const std::string draft = "{\"s\":1}";
  const std::string chosen = "<kept@example.org>";
  auto id_of = [&]() -> std::optional<std::string> {
    auto row = store().written("composer");
    if (!row || !*row) return std::string("no row");
    return (*row)->message_id;
  };
  struct Case {
    const char* what;
    const char* account;
    std::string words;
    bool kept;
  } cases[] = {
      {"the same words again", "a1", draft, true},
      {"other words", "a1", "{\"s\":2}", false},
      {"the same words of another account", "a2", draft, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store().keep_written("composer", "a1", "Kept", draft));
    EXPECT_EQ(id_of(), std::nullopt);
    auto row = store().written("composer");
    ASSERT_TRUE(row && *row);
    ASSERT_TRUE(store().set_kept_message_id((*row)->id, chosen));
    EXPECT_EQ(id_of(), chosen);
    ASSERT_TRUE(store().keep_written("composer", c.account, "Kept", c.words));
    EXPECT_EQ(id_of(), c.kept ? std::optional<std::string>(chosen) : std::nullopt);
    ASSERT_TRUE(store().drop_written("composer"));
  }
  EXPECT_EQ(*store().written("composer"), std::nullopt);
  // A reopening keeps it with the row.
  ASSERT_TRUE(store().keep_written("composer", "a1", "Kept", draft));
  const std::int64_t left = (*store().written("composer"))->id;
  ASSERT_TRUE(store().set_kept_message_id(left, chosen));
  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  auto rows = *store().take_left_kept();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].message_id, chosen);
}

// A renewal's mark stands once per account until its answer clears it, outlives a reopening
// (an ending in the middle of the request), and goes with its account.
TEST_F(Queue, RenewalMarksOutliveTheRunAndGoWithTheirAccount) {
  auto marked = [&] { return *store().marked_renewals(); };
  EXPECT_EQ(marked(), std::vector<std::string>{});
  ASSERT_TRUE(store().mark_renewal("a2"));
  ASSERT_TRUE(store().mark_renewal("a1"));
  ASSERT_TRUE(store().mark_renewal("a1"));
  EXPECT_EQ(marked(), (std::vector<std::string>{"a1", "a2"}));
  ASSERT_TRUE(store().clear_renewal("a2"));
  ASSERT_TRUE(store().clear_renewal("a3"));
  EXPECT_EQ(marked(), std::vector<std::string>{"a1"});

  store_.reset();
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  EXPECT_EQ(marked(), std::vector<std::string>{"a1"});
  ASSERT_TRUE(store().delete_account("a1"));
  EXPECT_EQ(marked(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orlix_mail::store::testing
