// Message changes on a real Dovecot: flags and labels, moves with and without MOVE (the
// careful check), deletions, fetches and appends.
#include <gtest/gtest.h>

#include <algorithm>

#include "orlix_mail_testing/dovecot.hpp"

namespace orlix_mail::remote {
namespace {

using orlix_test::Dovecot;
using orlix_test::message;

// Flags of every message of a folder by UID, through the folder sync.
std::map<std::uint32_t, RemoteFlags> flags_in(Remote& r, const std::string& folder,
                                              std::size_t* deleted_hidden = nullptr) {
  // Messages flagged \Deleted are missing from this result, which the expunge test relies on. A
  // failed sync is reported with EXPECT and answered with an empty map, because ASSERT can't be
  // used in a function that returns a value.
  auto st = r.sync_folder(folder, {}, 500, "a1");
  EXPECT_TRUE(st) << (st ? "" : st.error());
  std::map<std::uint32_t, RemoteFlags> out;
  if (!st) return out;
  for (const auto& [uid, f] : st->flags) out[uid] = f;
  // Receives the number of messages the sync listed, so those still visible, and is left untouched
  // when the sync fails.
  if (deleted_hidden) *deleted_hidden = st->flags.size();
  return out;
}

std::vector<std::string> subjects_in(Remote& r, const std::string& folder) {
  auto st = r.sync_folder(folder, {}, 500, "a1");
  EXPECT_TRUE(st) << (st ? "" : st.error());
  std::vector<std::string> out;
  if (!st) return out;
  for (const auto& m : st->messages) out.push_back(m.summary.subject);
  // Sorted so that tests can compare whole lists without depending on the order in which messages
  // arrived or were copied.
  std::sort(out.begin(), out.end());
  return out;
}

// UIDs come out ascending because the map is ordered by them, and a server hands them out in
// rising order. The tests count on this: uids[0] is the message delivered first.
std::vector<std::uint32_t> uids_in(Remote& r, const std::string& folder) {
  std::vector<std::uint32_t> out;
  for (const auto& [uid, f] : flags_in(r, folder)) out.push_back(uid);
  return out;
}

TEST(Changes, FlagsAndLabelsReachTheServer) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", message("one", "<one@x>"));
  d.deliver("INBOX", message("two", "<two@x>"));
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  const auto uids = uids_in(*r, "INBOX");
  ASSERT_EQ(uids.size(), 2u);

  // Fields left unset don't touch the message: the later relabel sets only seen and labels, and
  // the message is still flagged afterwards.
  Flags change;
  change.seen = true;
  change.flagged = true;
  change.labels = std::vector<std::string>{"Work", "Read later", "Home"};
  ASSERT_TRUE(r->store_checked("INBOX", uids, change, std::vector<std::string>{}));
  auto after = flags_in(*r, "INBOX");
  EXPECT_EQ(after[uids[0]],
            (RemoteFlags{true, true, false, false, {"Home", "Read_later", "Work"}}));

  Flags relabel;
  relabel.seen = false;
  // The labels are the whole wanted set, so "Home" and "Read_later" go because they aren't named.
  // "a b" and "a_b" both become the keyword a_b, which is stored once, and the empty label is
  // dropped.
  relabel.labels = std::vector<std::string>{"Work", "a b", "a_b", ""};
  ASSERT_TRUE(r->store_checked("INBOX", {uids[1]}, relabel, after[uids[1]]));
  EXPECT_EQ(flags_in(*r, "INBOX")[uids[1]],
            (RemoteFlags{false, true, false, false, {"Work", "a_b"}}));

  // A folder that is gone is refused, not retried.
  auto gone = r->store_checked("Nowhere", uids, change, std::vector<std::string>{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, FailureKind::Refused);
}

// Keywords another client set, with characters that a label's own keyword never has: removing
// the label removes the keyword as the server listed it, and leaves the others.
TEST(Changes, AKeywordAnotherClientSetIsRemovedUnderItsOwnText) {
  const std::vector<std::string> keywords = {"x/y.z", "a+b", "a&b", "a:b", "a#b",
                                             "a!b",   "a=b", "a~b", "a,b", "a@b"};
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", message("one", "<one@x>"));
  std::string words;
  for (const auto& k : keywords) words += (words.empty() ? "" : " ") + k;
  EXPECT_EQ(d.doveadm("flags add -u alice '" + words + "' mailbox INBOX all"), "");
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  // With at(0) an empty listing throws and fails the test instead of reading past the end.
  const auto uid = uids_in(*r, "INBOX").at(0);
  RemoteFlags before = flags_in(*r, "INBOX")[uid];
  std::vector<std::string> sorted = keywords;
  std::sort(sorted.begin(), sorted.end());
  // Labels come back in byte order, so the expected list is sorted the same way.
  ASSERT_EQ(before.labels, sorted);
  for (const auto& k : keywords) {
    SCOPED_TRACE(k);
    Flags change;
    // Starts from everything the message has and takes out one keyword, since a change names the
    // labels to keep and not the one to remove.
    change.labels = before.labels;
    std::erase(*change.labels, k);
    ASSERT_TRUE(r->store_checked("INBOX", {uid}, change, before));
    const RemoteFlags now = flags_in(*r, "INBOX")[uid];
    EXPECT_EQ(now.labels, *change.labels);
    // The next round must start from what the server now holds. With the old value, the round for
    // "a+b" would ask for "x/y.z" again, just after it was removed.
    before = now;
  }
}

TEST(Changes, MoveWithMoveAndDeleteAndFetchAndAppend) {
  Dovecot d;
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", message("keep", "<keep@x>"));
  d.deliver("INBOX", message("go", "<go@x>"));
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  auto uids = uids_in(*r, "INBOX");
  ASSERT_EQ(uids.size(), 2u);
  // The moved message's old UID is kept in uids[1] and used below to fetch something INBOX no
  // longer has.
  ASSERT_TRUE(r->move_checked("INBOX", {uids[1]}, "Archive", true));
  EXPECT_EQ(subjects_in(*r, "Archive"), (std::vector<std::string>{"go"}));
  EXPECT_EQ(subjects_in(*r, "INBOX"), (std::vector<std::string>{"keep"}));

  auto raw = r->fetch("INBOX", uids[0]);
  ASSERT_TRUE(raw) << raw.error();
  // The message must come back byte for byte, headers and line ends included.
  EXPECT_EQ(*raw, message("keep", "<keep@x>"));
  EXPECT_FALSE(flags_in(*r, "INBOX")[uids[0]].seen);  // opening never marks read
  auto vanished = r->fetch("INBOX", uids[1]);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "The server no longer has this message.");

  ASSERT_TRUE(r->delete_messages("INBOX", {uids[0]}));
  EXPECT_TRUE(uids_in(*r, "INBOX").empty());

  // The two appends differ in their last argument, and only the one with true shows the draft flag
  // afterwards; both copies arrive as read.
  ASSERT_TRUE(r->append("Sent", message("sent copy", "<s@x>"), true, false));
  ASSERT_TRUE(r->append("Drafts", message("draft", "<d@x>"), true, true));
  auto sent = flags_in(*r, "Sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second, (RemoteFlags{true, false, false, false, {}}));
  auto drafts = flags_in(*r, "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts.begin()->second, (RemoteFlags{true, false, false, true, {}}));
  auto nowhere = r->append("No such folder", message("x", "<x@x>"), true, false);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, FailureKind::Refused);
  // rfind with position 0 tests for a prefix only. The rest is the server's own wording and isn't
  // pinned down here.
  EXPECT_EQ(nowhere.error().message.rfind("The server said: ", 0), 0u) << nowhere.error().message;
}

// Without MOVE and UIDPLUS: COPY, STORE \Deleted, and the expunge rule.
class WithoutMove : public ::testing::Test {
 protected:
  // The announced capabilities are replaced by a list without MOVE and UIDPLUS, which sends the
  // client down the COPY path. googletest builds a new fixture for each test, so each gets its own
  // server.
  WithoutMove()
      : d(Dovecot::Config{
            "",
            "protocol imap {\n  imap_capability = IMAP4rev1 LITERAL+ SASL-IR IDLE SPECIAL-USE\n}",
            ""}) {}
  Dovecot d;
};

TEST_F(WithoutMove, CarefulMoveCopiesOnlyWhatIsNotThereByExactMessageId) {
  ASSERT_TRUE(d.ready());
  // The destination holds near misses (a case-insensitive or substring match of SEARCH HEADER)
  // and one true copy.
  d.deliver("Archive", message("near case", "<ABC@x>"));
  // SEARCH HEADER matches parts of a value, so looking for "1234" also finds this message. It must
  // not pass for a copy of the one whose whole Message-ID is "1234".
  d.deliver("Archive", message("near substring", "<x1234y@x>"));
  d.deliver("Archive", message("copied before", "<dup@x>"));
  d.deliver("Archive", message("eight bit before", "<caf\xc3\xa9@x>"));
  d.deliver("Archive",
            message("latin before", "<l\xe9on@x>"));  // not UTF-8: Dovecot will not search for it
  d.deliver("INBOX", message("case", "<abc@x>"));
  d.deliver("INBOX", message("substring", "1234"));
  d.deliver("INBOX", message("duplicate", "<dup@x>"));
  d.deliver("INBOX", message("quoted", "<a\"b\\c@x>"));
  // Without a Message-ID there is nothing to look for, so this message has to count as not copied.
  d.deliver("INBOX", "From: a@x\r\nSubject: no id\r\n\r\nbody\r\n");
  d.deliver("INBOX", message("eight bit", "<caf\xc3\xa9@x>"));
  d.deliver("INBOX", message("latin", "<l\xe9on@x>"));
  // Differs from the copy in Archive by one byte, E8 against E9. If bytes that aren't UTF-8 were
  // replaced before comparing, the two would look equal and this message would be lost in the
  // move.
  d.deliver("INBOX", message("latin near", "<l\xe8on@x>"));
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  // Makes sure the server really hides both capabilities; otherwise the test could pass by way of
  // MOVE and check nothing of the careful path.
  EXPECT_FALSE(r->has_capability("MOVE"));
  EXPECT_FALSE(r->has_capability("UIDPLUS"));
  auto uids = uids_in(*r, "INBOX");
  ASSERT_EQ(uids.size(), 8u);

  // The result isn't in UID order: the message without a Message-ID, uids[4], comes first and the
  // ones that were looked up follow.
  auto to_copy = r->not_copied("INBOX", uids, "Archive");
  ASSERT_TRUE(to_copy) << friendly(to_copy.error());
  // Only the true duplicates (uids[2], and uids[5] and uids[6] whose Message-IDs have 8-bit
  // bytes) are left out.
  EXPECT_EQ(*to_copy, (std::vector<std::uint32_t>{uids[4], uids[0], uids[1], uids[3], uids[7]}));
  // Searching Archive means selecting it, and UIDs are valid only within their own folder. INBOX
  // must be selected again before its messages are flagged or expunged.
  EXPECT_EQ(r->selected(), "INBOX");

  // Five messages are copied beside the five already in Archive, which makes ten. The three
  // duplicates aren't copied again, yet they leave INBOX like the rest.
  ASSERT_TRUE(r->move_checked("INBOX", uids, "Archive", true));
  EXPECT_EQ(subjects_in(*r, "Archive"),
            (std::vector<std::string>{"case", "copied before", "eight bit before", "latin before",
                                      "latin near", "near case", "near substring", "no id",
                                      "quoted", "substring"}));
  EXPECT_TRUE(uids_in(*r, "INBOX").empty());
}

TEST_F(WithoutMove, ExpungeOnlyWhenEveryDeletedMessageIsOurs) {
  ASSERT_TRUE(d.ready());
  d.deliver("INBOX", message("ours", "<o@x>"));
  d.deliver("INBOX", message("theirs", "<t@x>"));
  d.deliver("INBOX", message("other", "<r@x>"));
  auto r = d.connect();
  ASSERT_TRUE(r) << r.error();
  auto uids = uids_in(*r, "INBOX");
  ASSERT_EQ(uids.size(), 3u);
  ASSERT_TRUE(
      r->move_checked("INBOX", {uids[2]}, "Trash", false));  // no foreign \Deleted yet: expunged
  std::size_t visible = 0;
  flags_in(*r, "INBOX", &visible);
  EXPECT_EQ(visible, 2u);
  EXPECT_EQ(subjects_in(*r, "Trash"), (std::vector<std::string>{"other"}));

  // Someone else flags "theirs" \Deleted: our delete must not expunge it.
  d.doveadm("flags add -u alice '\\Deleted' mailbox INBOX uid " + std::to_string(uids[1]));
  // Without UIDPLUS only a plain EXPUNGE is left, and that removes every \Deleted message of the
  // folder, not just uids[0].
  ASSERT_TRUE(r->delete_messages("INBOX", {uids[0]}));
  // Both stay flagged \Deleted, hidden from the window; nothing was expunged.
  auto st = r->sync_folder("INBOX", {}, 500, "a1");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->flags.empty());
  // The sync hides \Deleted messages, so an empty list alone would look the same after an expunge.
  // The server's own count of 2 shows that both are still there.
  auto count = d.doveadm("mailbox status -u alice messages INBOX");
  EXPECT_NE(count.find("messages=2"), std::string::npos) << count;
}

}  // namespace
}  // namespace orlix_mail::remote
