/*
 * Checks how message rows are stored, listed, counted and deleted, against literal values or
 * against simpler queries run on the second connection. The Listing tests share two accounts whose
 * messages have distinct dates, so newest-first order has one right answer. A queued move leaves a
 * message stored under its old folder and UID but shows and counts it in the destination; with no
 * folder row there, it drops out of lists and counts. Two tests with seeded random rows compare
 * the store's list and counts with reference queries that must follow the same rules.
 */
#include <numeric>
#include <random>

#include <fmt/format.h>

#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

std::vector<std::string> subjects(const std::vector<Summary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.subject);
  return out;
}

TEST_F(StoreTest, MessageRowRoundTripsAsASummary) {
  // The account id contains a colon, the character that also joins account, folder and UID in a
  // message identifier, so taking the identifier apart must leave the extra colon with the
  // account.
  const auto inbox = folder("a:1", "INBOX", "inbox");
  Summary s = mail("a:1", "Hello", 1700000000000, "<m1@example.org>", true);
  s.cc = {Person{"Cy", "cy@example.org"}, Person{"", "dee@example.org"}};
  s.flagged = true;
  s.draft = true;
  s.list = true;
  // The largest unsigned 32-bit value, used here and as the UID below; read through a signed
  // 32-bit integer it would come back negative.
  s.attachments = 4294967295u;
  s.labels = {"work", "ünïcode"};
  put(inbox, 4294967295u, s);

  auto got = store().summary(message_id("a:1", inbox, 4294967295u));
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  Summary expected = s;
  // These three fields are not part of what was stored with the message: the identifier is built
  // from the row's key, and role and path come from the folder row.
  expected.id = message_id("a:1", inbox, 4294967295u);
  expected.role = "inbox";
  expected.folder = "INBOX";
  EXPECT_EQ(**got, expected);
  EXPECT_EQ(number("SELECT size FROM message"), 1000);
}

TEST_F(StoreTest, StoringAKnownMessageAgainTakesOnlyFlagsAndLabels) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  put(inbox, 5, mail("a1", "first", 10));
  // The length is given because the text holds a zero byte, at which a plain C string would end
  // after "raw".
  ASSERT_TRUE(store().set_raw(inbox, 5, std::string("raw\0bytes", 9)));
  // Differs from the first version both in what must be ignored (subject, date, Message-ID) and in
  // what must be taken over (flags and labels). The raw bytes stored before have to survive as
  // well.
  Summary again = mail("a1", "second", 20, "<new@x>", true);
  again.flagged = true;
  again.answered = true;
  again.labels = {"x"};
  put(inbox, 5, again);

  const auto s = **store().summary(message_id("a1", inbox, 5));
  EXPECT_EQ(s.subject, "first");
  EXPECT_EQ(s.date, 10);
  EXPECT_EQ(s.message_id, std::nullopt);
  EXPECT_EQ((std::tuple{s.seen, s.flagged, s.answered, s.draft}),
            (std::tuple{true, true, true, false}));
  EXPECT_EQ(s.labels, (std::vector<std::string>{"x"}));
  EXPECT_EQ(*store().raw(inbox, 5), std::string("raw\0bytes", 9));
  EXPECT_EQ(*store().raw(inbox, 6), std::nullopt);
  // There is no message 6, and storing its raw text is still no error.
  ASSERT_TRUE(store().set_raw(inbox, 6, "nothing there"));
  ASSERT_TRUE(store().set_raw(inbox, 5, ""));
  // An empty raw text reads back as an empty string, not as the empty optional that a message
  // without a row gives.
  EXPECT_EQ(*store().raw(inbox, 5), std::string());
}

// Two accounts, each with an inbox and an archive, messages spread over them.
class Listing : public StoreTest {
 protected:
  // The dates interleave folders and accounts: 300 and 100 in a1's inbox, 250 in a2's, 200 in a1's
  // archive. Folders listed one after another without a common sort would come out in the wrong
  // order.
  void SetUp() override {
    StoreTest::SetUp();
    inbox1 = folder("a1", "INBOX", "inbox");
    archive1 = folder("a1", "Archive", "archive");
    inbox2 = folder("a2", "INBOX", "inbox");
    put(inbox1, 1, mail("a1", "a1 inbox old", 100));
    put(inbox1, 2, mail("a1", "a1 inbox new", 300));
    put(archive1, 3, mail("a1", "a1 archived", 200));
    put(inbox2, 4, mail("a2", "a2 inbox", 250));
  }
  // A failed read is recorded and then shown as an empty list, so the error text appears beside
  // the failed comparison.
  std::vector<std::string> listed(const Scope& scope, std::size_t limit = 5000) {
    auto l = store().list(scope, limit);
    EXPECT_TRUE(l) << l.error();
    return l ? subjects(*l) : std::vector<std::string>{};
  }
  std::int64_t inbox1 = 0, archive1 = 0, inbox2 = 0;
};

TEST_F(Listing, ScopesFilterByRoleFolderAndAccounts) {
  using V = std::vector<std::string>;
  using A = std::vector<std::string>;
  const std::string i = "inbox";
  const std::string p = "INBOX";
  EXPECT_EQ(listed(Scope{}), (V{"a1 inbox new", "a2 inbox", "a1 archived", "a1 inbox old"}));
  // The limit counts after the merge: the two newest come from different accounts.
  EXPECT_EQ(listed(Scope{}, 2), (V{"a1 inbox new", "a2 inbox"}));
  EXPECT_EQ(listed(Scope{i, std::nullopt, std::nullopt}),
            (V{"a1 inbox new", "a2 inbox", "a1 inbox old"}));
  EXPECT_EQ(listed(Scope{i, std::nullopt, A{"a1", "a2"}}, 2), (V{"a1 inbox new", "a2 inbox"}));
  EXPECT_EQ(listed(Scope{std::nullopt, p, std::nullopt}),
            (V{"a1 inbox new", "a2 inbox", "a1 inbox old"}));
  EXPECT_EQ(listed(Scope{std::nullopt, p, A{"a2"}}), (V{"a2 inbox"}));
  // Role and path must both match, and no folder at INBOX has the archive role.
  EXPECT_EQ(listed(Scope{std::string("archive"), p, std::nullopt}), V{});
  // An empty list of accounts selects nothing, whereas an absent one selects them all.
  EXPECT_EQ(listed(Scope{std::nullopt, std::nullopt, A{}}), V{});
  // The id must be compared as a plain value. Pasted into the statement, its quote would end the
  // string and the rest would match every row.
  EXPECT_EQ(listed(Scope{std::nullopt, std::nullopt, A{"a1' OR 1=1 --"}}), V{});
}

TEST_F(Listing, QueuedMoveShowsTheMessageInItsDestination) {
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 2, "INBOX", "Archive"));
  EXPECT_EQ(listed(Scope{std::nullopt, std::string("INBOX"), std::vector<std::string>{"a1"}}),
            (std::vector<std::string>{"a1 inbox old"}));
  auto archived = store().list(Scope{std::string("archive"), std::nullopt, std::nullopt}, 10);
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 2u);
  const auto& moved = archived->front();
  EXPECT_EQ(moved.subject, "a1 inbox new");
  // The identifier still names the inbox and UID 2, where the row is stored, so identifiers handed
  // out before the move stay valid while it waits.
  EXPECT_EQ(moved.id, message_id("a1", inbox1, 2));
  EXPECT_EQ(moved.folder, "Archive");
  EXPECT_EQ(moved.role, "archive");
  const auto looked_up = **store().summary(moved.id);
  EXPECT_EQ(looked_up.folder, "Archive");
  EXPECT_EQ(looked_up.role, "archive");
  const auto counts = *store().folder_counts("a1");
  // The last two numbers are total and unread. The move takes one unread message from the inbox to
  // the archive, turning 2 and 1 into 1 and 2.
  EXPECT_EQ(counts, (std::vector<FolderInfo>{{"archive", "Archive name", "Archive", 2, 2},
                                             {"inbox", "INBOX name", "INBOX", 1, 1}}));
}

TEST_F(Listing, MoveToAMissingFolderHidesTheMessageButLookupFindsIt) {
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 2, "INBOX", "Gone"));
  EXPECT_EQ(listed(Scope{}), (std::vector<std::string>{"a2 inbox", "a1 archived", "a1 inbox old"}));
  std::int64_t total = 0;
  const auto counts = *store().folder_counts("a1");
  for (const auto& f : counts) total += f.total;
  // Three messages are stored for a1, but the one waiting for Gone belongs to no folder's count.
  EXPECT_EQ(total, 2);
  const auto s = **store().summary(message_id("a1", inbox1, 2));
  // With no destination row to show, the lookup falls back to the folder the message is stored in.
  EXPECT_EQ(s.folder, "INBOX");
  EXPECT_EQ(s.role, "inbox");
}

TEST_F(Listing, SummaryAnswersNoneForIdentifiersThatNameNoRowOfTheirAccount) {
  // In turn: too few parts, a folder that is no number, an unknown UID, an existing row under the
  // wrong account, the same with an empty account, and a1 paired with a2's folder. Each is a
  // successful read that finds nothing.
  for (const std::string& id :
       {std::string("12:345"), std::string("a1:x:2"), message_id("a1", inbox1, 99),
        message_id("a2", inbox1, 2), message_id("", inbox1, 2), message_id("a1", inbox2, 4)}) {
    auto s = store().summary(id);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, std::nullopt) << id;
  }
  EXPECT_TRUE(*store().summary(message_id("a2", inbox2, 4)));
}

TEST_F(Listing, SnoozesFollowTheMessageIdElseTheIdentifier) {
  put(inbox1, 7, mail("a1", "with id", 400, "<m7@x>"));
  const auto with_id = **store().summary(message_id("a1", inbox1, 7));
  const auto without = **store().summary(message_id("a1", inbox1, 1));
  ASSERT_TRUE(store().snooze(with_id, 5000));
  ASSERT_TRUE(store().snooze(without, 6000));
  // A message with a Message-ID is snoozed under that; one without is snoozed under its
  // identifier, as the next check shows.
  EXPECT_EQ(number("SELECT until FROM snooze WHERE key = '<m7@x>'"), 5000);
  EXPECT_EQ(number("SELECT until FROM snooze WHERE key = '" + without.id + "'"), 6000);

  // Both messages are moved after the snooze. Neither key depends on the folder a message is shown
  // in, so both snoozes must still be found.
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 7, "INBOX", "Archive"));
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 1, "INBOX", "Archive"));
  const auto listed_now = *store().list(Scope{}, 10);
  std::map<std::string, std::optional<std::int64_t>> until;
  for (const auto& s : listed_now) until[s.subject] = s.snoozed_until;
  EXPECT_EQ(until["with id"], 5000);
  EXPECT_EQ(until["a1 inbox old"], 6000);
  EXPECT_EQ(until["a2 inbox"], std::nullopt);
  // This summary was read before the move and still leads to the same snooze, which is replaced
  // rather than added to. An absent time, as below, removes it.
  ASSERT_TRUE(store().snooze(with_id, 7000));
  EXPECT_EQ((*store().summary(with_id.id))->snoozed_until, 7000);
  ASSERT_TRUE(store().snooze(with_id, std::nullopt));
  EXPECT_EQ((*store().summary(with_id.id))->snoozed_until, std::nullopt);
}

TEST_F(Listing, DamagedJsonColumnsReadAsDefaults) {
  // Four kinds of damage: text that is no JSON, an array where a person is expected, an object cut
  // short, and a null in place of a list.
  sql("UPDATE message SET labels = 'not json', from_json = '[1]', to_json = '{', "
      "cc_json = 'null' WHERE uid = 2");
  const auto s = **store().summary(message_id("a1", inbox1, 2));
  EXPECT_EQ(s.labels, std::vector<std::string>{});
  EXPECT_EQ(s.from, Person{});
  EXPECT_TRUE(s.to.empty());
  EXPECT_TRUE(s.cc.empty());
  // Flags are also read by flags() and known(), so the damaged labels have to read as empty there
  // too.
  EXPECT_EQ(**store().flags(inbox1, 2), flags_of(false));
  EXPECT_EQ(store().known(inbox1)->at(2), flags_of(false));
  EXPECT_EQ(listed(Scope{}).size(), 4u);
}

TEST_F(Listing, SendersReadAsTheJsonReaderReadsThem) {
  // The list reads the usual sender texts without the JSON reader; it must answer as it would.
  const std::vector<std::string> texts = {
      R"({"name":"Ann","address":"ann@example.org"})",
      R"({"name":"","address":""})",
      R"({"name":"A \"B\"","address":"ab@example.org"})",
      R"({"name":"\u0041nn","address":"ann@example.org"})",
      R"({"name":"Back\\slash","address":"b@example.org"})",
      R"({"name":"a\",\"address\":\"fake","address":"real@example.org"})",
      R"({"name":"Zoë","address":"zoe@example.org"})",
      "{\"name\":\"Tab\there\",\"address\":\"t@example.org\"}",
      "{\"name\":\"Del\x7f\",\"address\":\"d@example.org\"}",
      R"({"address":"swapped@example.org","name":"Swapped"})",
      R"({"name":"Extra","address":"e@example.org","more":1})",
      R"({"name":"No address"})",
  };
  // Writes each text straight into the newest row and takes the JSON reader's answer as the
  // reference, with an empty Person where it refuses the text. Escaped quotes, a name that
  // imitates the address key, control characters, swapped keys and an extra key are where a quick
  // cut at fixed positions would differ.
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto db = side();
    auto st = db.prepare("UPDATE message SET from_json = ?1 WHERE uid = 2");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, text));
    ASSERT_TRUE(st->run());
    const Person expected = person_from_text(text).value_or(Person{});
    // A limit of 1 is enough, because uid 2 has the latest date, 300.
    const auto list = *store().list(Scope{}, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].from, expected);
    EXPECT_EQ((*store().summary(list[0].id))->from, expected);
  }
}

TEST_F(Listing, AWronglyTypedColumnFailsTheReadInsteadOfReadingZero) {
  // SQLite keeps text that is not a number as text even in a numeric column, so the reader has to
  // check the type; a plain integer read would turn it into 0.
  sql("UPDATE message SET date = 'soon' WHERE uid = 1");
  EXPECT_FALSE(store().list(Scope{}, 10));
  EXPECT_FALSE(store().summary(message_id("a1", inbox1, 1)));
  // The date is put right again, so that the failures below can come only from seen.
  sql("UPDATE message SET date = 100, seen = 'yes' WHERE uid = 1");
  EXPECT_FALSE(store().flags(inbox1, 1));
  // One bad row fails the read of the whole folder.
  EXPECT_FALSE(store().known(inbox1));
}

TEST_F(Listing, FlagsAndKnownReadWhatSetFlagsWrote) {
  // The labels are out of alphabetical order on purpose: they must come back in the order given.
  ASSERT_TRUE(store().set_flags(inbox1, 1, flags_of(true, false, true, false, {"b", "a"})));
  ASSERT_TRUE(store().set_flags(inbox1, 99, flags_of(true)));  // no row: nothing happens
  EXPECT_EQ(**store().flags(inbox1, 1), flags_of(true, false, true, false, {"b", "a"}));
  EXPECT_EQ(*store().flags(inbox1, 99), std::nullopt);
  const auto known = *store().known(inbox1);
  EXPECT_EQ(known.size(), 2u);
  // Message 2 was not touched and keeps the flags it was stored with.
  EXPECT_EQ(known.at(2), flags_of(false));
}

TEST_F(Listing, DeletingMessagesTakesTheirQueuesAndInvitationsAllOrNothing) {
  put(inbox1, 5, mail("a1", "five", 5, "<five@x>"));
  put(inbox1, 6, mail("a1", "six", 6));
  // Uid 1 gets the same rows as 5 and 6 but is never deleted, so its queue entries and invitation
  // must outlast both calls.
  for (const std::uint32_t uid : {5u, 6u, 1u}) {
    ASSERT_TRUE(store().queue_flags(inbox1, uid, "a1", flags_of(false), flags_of(true)));
    ASSERT_TRUE(*store().queue_move("a1", inbox1, uid, "INBOX", "Archive"));
    ASSERT_TRUE(store().put_invite("a1", inbox1, uid, "BEGIN:VCALENDAR"));
  }
  ASSERT_TRUE(store().snooze(**store().summary(message_id("a1", inbox1, 5)), 1));
  const std::string where = " WHERE folder = " + std::to_string(inbox1);
  // Packs four counts into one number, a decimal digit each, which works while every count stays
  // below 10.
  auto count_all = [&] {
    return number("SELECT COUNT(*) FROM message" + where) * 1000 +
           number("SELECT COUNT(*) FROM pending_flags" + where) * 100 +
           number("SELECT COUNT(*) FROM pending_move" + where) * 10 +
           number("SELECT COUNT(*) FROM invite" + where);
  };
  // Four messages (1, 2, 5 and 6), then three queued flag changes, three moves and three
  // invitations.
  EXPECT_EQ(count_all(), 4333);

  sql("CREATE TRIGGER refuse_six BEFORE DELETE ON invite WHEN old.uid = 6 BEGIN "
      "SELECT RAISE(ABORT, 'six stays'); END");
  // Uid 5 can be deleted before the trigger stops at 6, so an unchanged count shows that the whole
  // batch was rolled back.
  auto failed = store().delete_messages(inbox1, {5, 6});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "six stays");
  EXPECT_EQ(count_all(), 4333);

  sql("DROP TRIGGER refuse_six");
  ASSERT_TRUE(store().delete_messages(inbox1, {5, 6, 77}));
  // Messages 1 and 2 are left, and one row in each of the other tables, those of uid 1. Uid 77
  // names no row and is passed over.
  EXPECT_EQ(count_all(), 2111);
  EXPECT_EQ(number("SELECT COUNT(*) FROM snooze"), 1);  // keyed by Message-ID, not by row
  // An empty list deletes nothing; it is not taken as the whole folder.
  ASSERT_TRUE(store().delete_messages(inbox1, {}));
  EXPECT_EQ(count_all(), 2111);
}

// The page's list written straight from the rows is the list's summaries written, byte for
// byte: escapes, bad UTF-8, unreadable JSON columns, NULLs, moves, snoozes, scopes and limits.
TEST_F(Listing, ListAsJsonIsTheListWritten) {
  // Gathers what a JSON writer has to escape or copy unchanged: quotes, a backslash, a tab, a
  // control character and multi-byte letters, with a quote in the Message-ID too.
  Summary odd =
      mail("a1", "Quote \" back\\slash \t tab \x01 ctl \xc3\xa9 \xe2\x80\x94", 500, "<odd\"@x>");
  // Holds UTF-8 sequences that are cut short and a byte that never occurs in UTF-8. The last lead
  // byte ends the text, where a decoder that trusts its announced length would read too far.
  odd.preview = "bad UTF-8 \xc3 and \xe2\x80 and \xff at the end \xe2";
  odd.from = Person{"Zo\xc3\xab \"Z\"", "zoe@example.org"};
  odd.to = {Person{"", "a@x"}, Person{"B\nline", "b@x"}};
  odd.cc = {Person{"C", "c@x"}};
  odd.labels = {"work", "\xc3\xa9\"x"};
  odd.seen = odd.flagged = odd.answered = odd.draft = odd.list = true;
  odd.attachments = 3;
  put(inbox1, 8, odd);
  put(inbox1, 9, mail("a1", "snoozed", 450, "<nine@x>"));
  ASSERT_TRUE(store().snooze(**store().summary(message_id("a1", inbox1, 9)), 9000));
  const auto lists = folder("a2", "Lists");  // no role: null
  put(lists, 10, mail("a2", "in a folder without a role", 260));
  // This account id needs escaping wherever it is written, including inside the message identifier
  // that begins with it.
  const auto quoted = folder("a\"\xc3\xbc", "INBOX", "inbox");
  put(quoted, 11, mail("a\"\xc3\xbc", "an account id to escape", 270));
  put(inbox1, 12, mail("a1", "moved away", 280));
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 12, "INBOX", "Archive"));
  put(inbox1, 13, mail("a1", "moved nowhere", 290));
  ASSERT_TRUE(*store().queue_move("a1", inbox1, 13, "INBOX", "Gone"));
  sql("UPDATE message SET labels = 'not json', from_json = '[1]', to_json = '{', "
      "cc_json = 'null' WHERE uid = 2");
  // Keys in the other order must give the same sender in both outputs. The attachment count is
  // 2^32 + 5, beyond 32 bits, so both readers must treat an oversized value alike: cutting it to
  // 32 bits in only one of them would give 5 there.
  sql("UPDATE message SET from_json = '{\"address\":\"x@y\",\"name\":\"Swapped\"}', "
      "attachments = 4294967301 WHERE uid = 4");

  const std::vector<Scope> scopes{
      Scope{},
      Scope{std::string("inbox"), std::nullopt, std::nullopt},
      Scope{std::nullopt, std::string("INBOX"), std::vector<std::string>{"a1", "a\"\xc3\xbc"}},
      Scope{std::string("archive"), std::nullopt, std::vector<std::string>{"a1"}},
      Scope{std::nullopt, std::nullopt, std::vector<std::string>{}},
  };
  // Limit 0 and the scope with no accounts also cover how an empty list is written.
  for (std::size_t c = 0; c < scopes.size(); ++c)
    for (const std::size_t limit : {0u, 1u, 3u, 5000u}) {
      SCOPED_TRACE(fmt::format("scope {} limit {}", c, limit));
      const auto summaries = store().list(scopes[c], limit);
      ASSERT_TRUE(summaries) << summaries.error();
      const auto json = store().list_json(scopes[c], limit);
      ASSERT_TRUE(json) << json.error();
      // The written list is the reference, and the texts are compared whole, so a change to the
      // format of one has to be made in the other too.
      EXPECT_EQ(*json, to_json(*summaries));
    }
  // Ten messages are stored, four from the fixture and six here; the one moved to Gone is not
  // listed. This also proves that the comparisons above did not run on empty lists.
  EXPECT_EQ(store().list(Scope{}, 5000)->size(), 9u);

  // A column of the wrong type fails both alike.
  sql("UPDATE message SET date = 'soon' WHERE uid = 1");
  const auto summaries = store().list(Scope{}, 5000);
  const auto json = store().list_json(Scope{}, 5000);
  ASSERT_FALSE(summaries);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error(), summaries.error());
}

TEST_F(Listing, AddressesAreTheNewestRowsUnread) {
  // The limit applies across accounts after sorting by date: 300 is from a1 and 250 from a2. The
  // person columns come back as the stored JSON text, not parsed.
  auto rows = store().addresses(2);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->at(0).date, 300);
  EXPECT_EQ(rows->at(1).date, 250);
  EXPECT_EQ(rows->at(0).from_json, R"({"name":"Ann","address":"ann@example.org"})");
  EXPECT_EQ(rows->at(0).to_json, R"([{"name":"","address":"bob@example.org"}])");
  EXPECT_EQ(rows->at(0).cc_json, "[]");
}

TEST_F(StoreTest, FolderCountsOfAnAccountWithoutFoldersOrMessages) {
  // An unknown account has an empty list of counts rather than an error.
  EXPECT_TRUE(store().folder_counts("nobody")->empty());
  folder("a1", "Empty");
  EXPECT_EQ(*store().folder_counts("a1"),
            (std::vector<FolderInfo>{{std::nullopt, "Empty name", "Empty", 0, 0}}));
}

// The counts as one scan per folder, the effective folder compared with each folder row.
std::vector<FolderInfo> counts_per_folder(sql::Db& db, Store& store, const std::string& account) {
  std::vector<FolderInfo> out;
  const auto rows = *store.folders(account);
  for (const auto& f : rows) {
    // A message counts where its queued move leads, or in its own folder without one. When the
    // destination has no row, d.id is NULL and equals no folder, so the message is counted
    // nowhere. COALESCE is needed because SUM over no rows is NULL.
    auto st = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(1 - m.seen), 0) FROM message m "
        "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
        "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
        "WHERE (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, f.id));
    EXPECT_TRUE(*st->step());
    out.push_back(FolderInfo{f.role, f.name, f.path, *st->integer(0), *st->integer(1)});
  }
  return out;
}

TEST_F(StoreTest, GroupedFolderCountsMatchOneScanPerFolder) {
  // A fixed seed gives the same rows on each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  std::vector<std::string> accounts{"a1", "a2", "a3"};
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> folders;
  for (const auto& a : accounts)
    for (int i = 0; i < 6; ++i) {
      const std::string path = "F" + std::to_string(i);
      folders[a].emplace_back(
          folder(a, path, i == 0 ? std::optional<std::string>("inbox") : std::nullopt), path);
    }
  std::uint32_t uid = 1;
  for (int n = 0; n < 600; ++n) {
    const auto& a = accounts[random() % accounts.size()];
    const auto& [id, path] = folders[a][random() % folders[a].size()];
    put(id, uid, mail(a, "m", n, std::nullopt, random() % 3 == 0));
    // About one message in five moves to a folder of its own account, one in five to a path
    // without a folder, and the rest stay. The chosen folder may be the one the message is already
    // in, which must not count it twice.
    switch (random() % 5) {
      case 0:
        ASSERT_TRUE(*store().queue_move(a, id, uid, path, folders[a][random() % 6].second));
        break;
      case 1:
        ASSERT_TRUE(*store().queue_move(a, id, uid, path, "Missing"));
        break;
      default:
        break;
    }
    ++uid;
  }
  auto db = side();
  for (const auto& a : accounts) {
    const auto expected = counts_per_folder(db, store(), a);
    std::int64_t total = 0;
    for (const auto& f : expected) total += f.total;
    // Guards against an empty data set, on which the comparison below would prove nothing.
    EXPECT_GT(total, 0);
    EXPECT_EQ(*store().folder_counts(a), expected) << a;
  }
}

// What the list shows of a row: its identifier, the folder it is shown in and its snooze.
using Shown =
    std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::int64_t>>;

// The list as one query over every row, filtered, sorted and cut in a single step.
std::vector<Shown> listed_in_one_query(sql::Db& db, const std::string& filters,
                                       const std::vector<std::string>& params, std::size_t limit) {
  // The inner join on f drops messages whose move leads to no folder row, while the left joins
  // keep those without a move or a snooze. The snooze key falls back to account, folder and UID
  // when there is no Message-ID. Filters are added as text, but their values are bound, numbered
  // from 1.
  auto st = db.prepare(
      "SELECT m.account, m.folder, m.uid, f.path, f.role, s.until FROM message m "
      "LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid "
      "LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest "
      "JOIN folder f ON f.id = (CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END) "
      "LEFT JOIN snooze s ON s.account = m.account "
      "AND s.key = COALESCE(m.message_id, m.account || ':' || m.folder || ':' || m.uid) "
      "WHERE 1 = 1" +
      filters + " ORDER BY m.date DESC LIMIT " + std::to_string(limit));
  EXPECT_TRUE(st) << st.error();
  for (std::size_t i = 0; i < params.size(); ++i)
    EXPECT_TRUE(st->bind(static_cast<int>(i + 1), params[i]));
  std::vector<Shown> out;
  while (*st->step())
    out.emplace_back(
        message_id(*st->text(0), *st->integer(1), static_cast<std::uint32_t>(*st->integer(2))),
        *st->text(3), *st->opt_text(4), *st->opt_integer(5));
  return out;
}

TEST_F(StoreTest, ListMatchesOneQueryOverEveryRow) {
  std::mt19937 random(11);
  const std::vector<std::string> accounts{"a1", "a2", "a3"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> kinds{
      {"INBOX", "inbox"}, {"Archive", "archive"}, {"Lists", std::nullopt}};
  std::vector<std::tuple<std::string, std::int64_t, std::string>> places;
  for (const auto& a : accounts)
    for (const auto& [path, role] : kinds) places.emplace_back(a, folder(a, path, role), path);
  std::vector<std::int64_t> dates(400);
  // Gives the 400 messages the dates 1000 to 1399, each once. Without ties the newest-first order
  // is fully determined, and the shuffle keeps it apart from the order of insertion.
  std::iota(dates.begin(), dates.end(), 1000);
  std::shuffle(dates.begin(), dates.end(), random);
  std::uint32_t uid = 1;
  for (const auto date : dates) {
    const auto& [a, id, path] = places[random() % places.size()];
    const bool with_id = random() % 2 == 0;
    put(id, uid,
        mail(a, "m", date, with_id ? std::optional(fmt::format("<{}@x>", uid)) : std::nullopt));
    // About a quarter of the messages are moved, and roughly a third of those go to a path with no
    // folder row, so they must vanish from both lists.
    if (random() % 4 == 0) {
      const std::string dest = random() % 3 == 0 ? "Gone" : kinds[random() % 3].first;
      ASSERT_TRUE(*store().queue_move(a, id, uid, path, dest));
    }
    if (random() % 5 == 0) {
      // The lookup finds the row even when its move leads to Gone, so taking the summary out
      // directly works here. The message's own date serves as the snooze time, so a snooze
      // attached to the wrong row shows up as a wrong number.
      ASSERT_TRUE(store().snooze(**store().summary(message_id(a, id, uid)), date));
    }
    ++uid;
  }

  // States one selection twice, as the scope given to the store and as SQL conditions with their
  // values for the reference query. The two must be changed together.
  struct Case {
    Scope scope;
    std::string filters;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases{
      {Scope{}, "", {}},
      {Scope{std::string("inbox"), std::nullopt, std::nullopt}, " AND f.role = ?1", {"inbox"}},
      {Scope{std::nullopt, std::string("Lists"), std::vector<std::string>{"a1", "a3"}},
       " AND f.path = ?1 AND m.account IN (?2,?3)",
       {"Lists", "a1", "a3"}},
      {Scope{std::string("archive"), std::string("Archive"), std::vector<std::string>{"a2"}},
       " AND f.role = ?1 AND f.path = ?2 AND m.account IN (?3)",
       {"archive", "Archive", "a2"}},
  };
  auto db = side();
  for (const auto& c : cases)
    for (const std::size_t limit : {0u, 1u, 17u, 5000u}) {
      auto got = store().list(c.scope, limit);
      ASSERT_TRUE(got) << got.error();
      std::vector<Shown> shown;
      // Reduced to the columns that depend on moves and snoozes, and kept in list order, so the
      // comparison checks the sorting as well.
      for (const auto& s : *got) shown.emplace_back(s.id, s.folder, s.role, s.snoozed_until);
      const auto expected = listed_in_one_query(db, c.filters, c.params, limit);
      EXPECT_EQ(shown, expected) << c.filters << " limit " << limit;
      // Only the limit above the 400 stored rows shows the full result; more than ten rows there
      // means that the scope really selects something.
      if (limit == 5000) {
        EXPECT_GT(expected.size(), 10u) << c.filters;
      }
    }
}

}  // namespace
}  // namespace orlix_mail::store::testing
