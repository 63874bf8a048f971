/*
 * Drives the store's calls for accounts, folders, views and settings, then checks both their
 * answers and the rows left in the file. Tests seed rows through the store, then damage them or
 * block a delete with raw SQL on the fixture's second connection. Queued flags, moves and
 * invitations are filled in before a removal or a reset, so that dependent rows can be seen to go
 * while those of another account or folder stay. Aborting triggers stop some calls halfway, and
 * unchanged counts afterwards show that the call took effect as a whole or not at all.
 */
#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

// The password is set on purpose: the first test searches the stored text for it and clears it
// from the expected value before comparing.
AccountConfig config(const std::string& email) {
  AccountConfig c;
  c.email = email;
  c.name = "Ann";
  c.backend = "imap";
  c.imap = Server{"imap.example.org", 993, "tls"};
  c.smtp = Server{"smtp.example.org", 465, "tls"};
  c.password = "secret";  // never stored
  return c;
}

// Keeps the order of the input, so one comparison checks both which accounts came back and how
// they were sorted.
std::vector<std::string> ids(const std::vector<StoredAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.id);
  return out;
}

TEST_F(StoreTest, AccountsKeepTheirPositionWhenReplaced) {
  ASSERT_TRUE(store().put_account("b", config("b@example.org")));
  ASSERT_TRUE(store().put_account("a", config("a@example.org")));
  // The second put of b changes its configuration but not its place: b stays at 1 and a at 2, so b
  // still lists first.
  ASSERT_TRUE(store().put_account("b", config("b2@example.org")));
  EXPECT_EQ(number("SELECT position FROM account WHERE id = 'b'"), 1);
  EXPECT_EQ(number("SELECT position FROM account WHERE id = 'a'"), 2);
  // Searches the raw column, because a password that was written but dropped on reading would not
  // show in the returned configuration.
  EXPECT_EQ(number("SELECT COUNT(*) FROM account WHERE config LIKE '%secret%'"), 0);

  auto all = store().accounts();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"b", "a"}));
  auto expected = config("b2@example.org");
  expected.password.clear();
  EXPECT_EQ(all->front().config, expected);
}

TEST_F(StoreTest, AccountsTieByIdAndSkipUnreadableConfigurations) {
  ASSERT_TRUE(store().put_account("z", config("z@example.org")));
  ASSERT_TRUE(store().put_account("y", config("y@example.org")));
  ASSERT_TRUE(store().put_account("x", config("x@example.org")));
  // With both rows at position 5 only the id can order them. z was stored before y, so falling
  // back to insertion order would give z, y.
  sql("UPDATE account SET position = 5 WHERE id IN ('z', 'y')");
  sql("UPDATE account SET config = '{not json' WHERE id = 'x'");
  auto all = store().accounts();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"y", "z"}));

  // A configuration that is not text at all is a fault of the file, not of the JSON.
  sql("UPDATE account SET config = x'7b7d' WHERE id = 'x'");
  // SQLite keeps a blob literal as a blob, so the column is no longer text. That fails the whole
  // list, where the broken JSON above only dropped one row.
  EXPECT_FALSE(store().accounts());
}

TEST_F(StoreTest, OneAccountById) {
  ASSERT_TRUE(store().put_account("a", config("a@example.org")));
  ASSERT_TRUE(store().put_account("b", config("b@example.org")));
  auto b = store().account("b");
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(*b);
  EXPECT_EQ((*b)->id, "b");
  EXPECT_EQ((*b)->config.email, "b@example.org");

  // An unknown id is a successful read with an empty optional, so the outer result and the inner
  // optional have to be checked separately.
  auto missing = store().account("c");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  // As in the list: an unreadable configuration is no account, one that is not text a fault.
  sql("UPDATE account SET config = '{not json' WHERE id = 'a'");
  auto unreadable = store().account("a");
  ASSERT_TRUE(unreadable) << unreadable.error();
  EXPECT_FALSE(*unreadable);
  sql("UPDATE account SET config = x'7b7d' WHERE id = 'a'");
  EXPECT_FALSE(store().account("a"));
  // The fault stays with a's row: b can still be looked up, although listing the accounts fails on
  // such a row.
  EXPECT_TRUE(store().account("b"));
}

// Rows of both accounts in every table; removing one leaves the other whole.
class TwoAccounts : public StoreTest {
 protected:
  // Gives a1 and a2 the same rows, so that rows() must give equal totals for both. The base SetUp
  // has to run first, because it opens the store used here.
  void SetUp() override {
    StoreTest::SetUp();
    for (const std::string a : {"a1", "a2"}) {
      ASSERT_TRUE(store().put_account(a, config(a + "@example.org")));
      const auto f = folder(a, "INBOX", "inbox");
      folders[a] = {f, folder(a, "Archive", "archive")};
      put(f, 1, mail(a, "one", 1, "<1@x>"));
      put(f, 2, mail(a, "two", 2));
      // A message numbered by Thunderbird, and the folder's highest UID with it.
      auto uid = store().new_thunderbird_uid(f, 3, 7);
      ASSERT_TRUE(uid) << uid.error();
      put(f, *uid, mail(a, "three", 3));
      ASSERT_TRUE(store().queue_flags(f, 1, a, RemoteFlags{}, flags_of(true)));
      // The star takes the answer out of the result, so a move that was not queued fails here just
      // as an error would.
      ASSERT_TRUE(*store().queue_move(a, f, 2, "INBOX", "Archive"));
      ASSERT_TRUE(store().put_invite(a, f, 1, "BEGIN:VCALENDAR"));
      ASSERT_TRUE(store().snooze(*(*store().summary(message_id(a, f, 1))), 99));
      ASSERT_TRUE(store().keep_sent(a, "<sent@x>", "Subject: sent\r\n\r\nx\r\n"));
    }
  }
  // Sums an account's rows over seven tables filtered by account, two filtered by folder id, and
  // the account row itself. A new table that holds account data has to be added here, or its
  // leftovers go unseen.
  std::int64_t rows(const std::string& account) {
    std::int64_t n = 0;
    for (const char* table :
         {"pending_flags", "pending_move", "invite", "message", "folder", "snooze", "pending_sent"})
      n += number(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account = '" + account +
                  "'");
    // Thunderbird's numbers are kept by folder.
    for (const auto f : folders[account])
      for (const char* table : {"thunderbird_number", "thunderbird_folder"})
        n += number(std::string("SELECT COUNT(*) FROM ") + table +
                    " WHERE folder = " + std::to_string(f));
    return n + number("SELECT COUNT(*) FROM account WHERE id = '" + account + "'");
  }
  // Folder ids by account, kept outside the database so that rows() can still find Thunderbird
  // rows left behind after the folder rows are gone.
  std::map<std::string, std::vector<std::int64_t>> folders;
};

TEST_F(TwoAccounts, RemovingAnAccountRemovesAllItsRowsAndNoOthers) {
  const auto other = rows("a2");
  // Three messages, two folders and one row each in pending_flags, pending_move, invite, snooze
  // and pending_sent make 10; the two Thunderbird tables add 2 and the account row 1.
  EXPECT_EQ(other, 13);
  ASSERT_TRUE(store().delete_account("a1"));
  EXPECT_EQ(rows("a1"), 0);
  EXPECT_EQ(rows("a2"), other);
}

TEST_F(TwoAccounts, AFailedAccountRemovalLeavesNothingHalfRemoved) {
  // The trigger is part of the file's schema, so it fires on the store's connection too.
  // RAISE(ABORT) undoes only the statement that hit it; rows deleted by earlier statements come
  // back only if the whole removal is rolled back.
  sql("CREATE TRIGGER no_folder_delete BEFORE DELETE ON folder BEGIN "
      "SELECT RAISE(ABORT, 'folders stay'); END");
  const auto before = rows("a1");
  auto st = store().delete_account("a1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "folders stay");
  EXPECT_EQ(rows("a1"), before);
}

TEST_F(StoreTest, PutFolderAnswersTheStoredRowEvenAfterAnUpdate) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  const auto sent = folder("a1", "Sent", "sent");
  ASSERT_NE(inbox, sent);
  ASSERT_TRUE(store().set_folder_state(inbox, 7, 100));
  // The upsert of an existing path leaves last_insert_rowid at the Sent row.
  auto again = store().put_folder("a1", "INBOX", "Inbox", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, inbox);
  auto row = store().folder(inbox);
  ASSERT_TRUE(row && *row);
  // Name and role come from the second put, which clears the role, while UIDVALIDITY 7 and the
  // next UID 100 survive it. Losing them would make a plain rename look like a folder never
  // synchronised.
  EXPECT_EQ(**row, (FolderRow{inbox, "a1", "INBOX", "Inbox", std::nullopt, 7, 100}));
  EXPECT_EQ(*store().folder(9999), std::nullopt);
  EXPECT_EQ(*(*store().folder_by_path("a1", "Sent")), *(*store().folder(sent)));
  // Paths are looked up within an account, so a1's Sent is no answer for a2.
  EXPECT_EQ(*store().folder_by_path("a2", "Sent"), std::nullopt);
}

TEST_F(StoreTest, FolderByRoleAnswersTheFirstByPath) {
  // Inserted in reverse so that row order and path order disagree.
  folder("a1", "Sent/Zed", "sent");
  folder("a1", "Sent/Old", "sent");
  const auto first = folder("a1", "Sent", "sent");
  // A folder of another account with the same role, whose path sorts before Sent: a lookup that
  // forgot the account would answer this one.
  folder("a2", "A", "sent");
  // An index on the role gives the planner a walk in row order instead of path order.
  sql("CREATE INDEX folder_by_account_role ON folder(account, role)");
  auto found = store().folder_by_role("a1", "sent");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, first);
  EXPECT_EQ(*store().folder_by_role("a1", "junk"), std::nullopt);

  auto all = store().folders("a1");
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (const auto& f : *all) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Sent", "Sent/Old", "Sent/Zed"}));
}

TEST_F(StoreTest, KeepFoldersRemovesVanishedFoldersAndMovesIntoThem) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  const auto old = folder("a1", "Old");
  const auto other = folder("a2", "Old");
  const auto other_inbox = folder("a2", "INBOX");
  put(inbox, 1, mail("a1", "moving into Old", 1));
  put(inbox, 2, mail("a1", "moving elsewhere", 2));
  put(old, 3, mail("a1", "in Old", 3));
  put(other, 4, mail("a2", "other account", 4));
  put(other_inbox, 5, mail("a2", "into the other account's Old", 5));
  // Uid 1 aims at the folder about to vanish and uid 2 at a path that has no folder row. Uids 4
  // and 5 leave and enter a folder of the same name in the other account. Only the first of these
  // moves may be dropped.
  ASSERT_TRUE(*store().queue_move("a1", inbox, 1, "INBOX", "Old"));
  ASSERT_TRUE(*store().queue_move("a1", inbox, 2, "INBOX", "Elsewhere"));
  ASSERT_TRUE(*store().queue_move("a2", other, 4, "Old", "INBOX"));
  ASSERT_TRUE(*store().queue_move("a2", other_inbox, 5, "INBOX", "Old"));
  ASSERT_TRUE(store().queue_flags(old, 3, "a1", RemoteFlags{}, flags_of(false, true)));
  ASSERT_TRUE(store().put_invite("a1", old, 3, "BEGIN:VCALENDAR"));

  ASSERT_TRUE(store().keep_folders("a1", {inbox}));
  EXPECT_EQ(*store().folder(old), std::nullopt);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE folder = " + std::to_string(old)), 0);
  // No filter is needed here or for invite: the only rows in either table belonged to uid 3 in
  // Old.
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_flags"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM invite"), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE account = 'a1'"), 1);
  // The move to Elsewhere survives although no such folder is stored. A missing destination alone
  // does not drop a move; its folder has to be removed by this call.
  EXPECT_EQ(number("SELECT uid FROM pending_move WHERE account = 'a1'"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE account = 'a2'"), 2);

  // An empty list means keep nothing, not that no restriction was given.
  ASSERT_TRUE(store().keep_folders("a1", {}));
  EXPECT_TRUE(store().folders("a1")->empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE account = 'a1'"), 0);
  EXPECT_EQ(store().folders("a2")->size(), 2u);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE account = 'a2'"), 2);
}

TEST_F(StoreTest, AFailedKeepFoldersRemovesNoFolder) {
  folder("a1", "A");
  const auto b = folder("a1", "B");
  put(b, 1, mail("a1", "in B", 1));
  // The trigger lets A go and stops at B's message. If folders were removed and committed one at a
  // time, A could be lost before the abort.
  sql("CREATE TRIGGER keep_b BEFORE DELETE ON message WHEN old.folder = " + std::to_string(b) +
      " BEGIN SELECT RAISE(ABORT, 'B stays'); END");
  auto st = store().keep_folders("a1", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "B stays");
  EXPECT_EQ(store().folders("a1")->size(), 2u);
}

// One transition: the UIDVALIDITY stored beforehand, the one then reported, whether the call must
// answer that it reset the folder, and the value that must be stored afterwards.
struct FolderStateCase {
  std::optional<std::uint32_t> stored;
  std::optional<std::uint32_t> reported;
  bool reset;
  std::optional<std::uint32_t> kept;
};

// Adds the case to the store fixture, so each case starts on a database file of its own.
class FolderState : public StoreTest, public ::testing::WithParamInterface<FolderStateCase> {};

TEST_P(FolderState, ResetsOnlyOnAChangedUidvalidity) {
  const auto& c = GetParam();
  const auto f = folder("a1", "INBOX", "inbox");
  const auto elsewhere = folder("a1", "Elsewhere");
  put(elsewhere, 9, mail("a1", "moving in", 9));
  ASSERT_TRUE(*store().queue_move("a1", elsewhere, 9, "Elsewhere", "INBOX"));
  // Without a stored value the call is left out, and the folder keeps the state put_folder gave
  // it, with no UIDVALIDITY.
  if (c.stored) {
    ASSERT_TRUE(store().set_folder_state(f, c.stored, 5));
  }
  // The rows are added after the first state is set, so only the call under test can remove them.
  put(f, 1, mail("a1", "one", 1));
  ASSERT_TRUE(store().queue_flags(f, 1, "a1", RemoteFlags{}, flags_of(true)));
  ASSERT_TRUE(*store().queue_move("a1", f, 1, "INBOX", "Elsewhere"));
  ASSERT_TRUE(store().put_invite("a1", f, 1, "BEGIN:VCALENDAR"));

  auto reset = store().set_folder_state(f, c.reported, 77);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, c.reset);
  const auto row = **store().folder(f);
  EXPECT_EQ(row.uidvalidity, c.kept);
  // The next UID is taken over in each case, with or without a reset.
  EXPECT_EQ(row.uidnext, 77u);
  const std::string where = " WHERE folder = " + std::to_string(f);
  // A reset empties the folder's rows in the four tables below; otherwise each keeps the single
  // row put there above.
  const std::int64_t left = c.reset ? 0 : 1;
  EXPECT_EQ(number("SELECT COUNT(*) FROM message" + where), left);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_flags" + where), left);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move" + where), left);
  EXPECT_EQ(number("SELECT COUNT(*) FROM invite" + where), left);
  // A move into the folder from elsewhere is not the folder's own.
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_move WHERE uid = 9"), 1);
}

// A reset needs two known values that differ: 7 then 8 resets, while a first report of 8 is only
// recorded. The last case goes from the largest 32-bit value down to 1, so the comparison must be
// for inequality, not for a higher number, and the value must not turn negative in storage.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderState,
    ::testing::Values(FolderStateCase{7, 8, true, 8}, FolderStateCase{7, 7, false, 7},
                      FolderStateCase{std::nullopt, 8, false, 8},
                      // No UIDVALIDITY reported keeps the stored guard.
                      FolderStateCase{7, std::nullopt, false, 7},
                      FolderStateCase{std::nullopt, std::nullopt, false, std::nullopt},
                      FolderStateCase{4294967295u, 1, true, 1}));

// Setting the state of an unknown folder is an error, unlike looking one up, which answers an
// empty optional.
TEST_F(StoreTest, FolderStateOfAMissingFolderFails) {
  auto r = store().set_folder_state(42, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "query returned no rows");
}

TEST_F(StoreTest, AFailedResetChangesNothing) {
  const auto f = folder("a1", "INBOX", "inbox");
  ASSERT_TRUE(store().set_folder_state(f, 7, 5));
  put(f, 1, mail("a1", "one", 1));
  put(f, 2, mail("a1", "two", 2));
  sql("CREATE TRIGGER keep_invites BEFORE DELETE ON invite BEGIN "
      "SELECT RAISE(ABORT, 'invites stay'); END");
  ASSERT_TRUE(store().put_invite("a1", f, 2, "BEGIN:VCALENDAR"));
  auto r = store().set_folder_state(f, 8, 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invites stay");
  // Both messages and the old UIDVALIDITY must stay together. If 8 were stored beside the old
  // rows, the next report of 8 would count as unchanged and the outdated UIDs would never be
  // cleared.
  EXPECT_EQ(number("SELECT COUNT(*) FROM message"), 2);
  EXPECT_EQ((*store().folder(f))->uidvalidity, 7u);
}

TEST_F(StoreTest, ViewsKeepPositionAndSkipUnreadableBodies) {
  // One optional is absent and the next is an empty string, so the comparison shows that the two
  // stay distinct in storage.
  const View a{"a", "All", std::nullopt, std::string(), "in:all"};
  const View b{"b", "Flagged", std::string("star"), std::nullopt, "is:flagged"};
  ASSERT_TRUE(store().put_view(a));
  ASSERT_TRUE(store().put_view(b));
  View a2 = a;
  a2.name = "Everything";
  ASSERT_TRUE(store().put_view(a2));
  EXPECT_EQ(*store().views(), (std::vector<View>{a2, b}));

  // Position 0 sorts these ahead of the stored views. c has text after its object and e is a blob,
  // and both are skipped; d holds its fields as an array, which reads as well. A blob is no fault
  // here, unlike in an account's configuration.
  sql("INSERT INTO view (id, body, position) VALUES "
      "('c', '{\"id\":\"c\",\"name\":\"C\",\"query\":\"\"} trailing', 0), "
      "('d', '[\"d\",\"D\",null,null,\"q\"]', 0), ('e', x'00', 0)");
  EXPECT_EQ(*store().views(),
            (std::vector<View>{View{"d", "D", std::nullopt, std::nullopt, "q"}, a2, b}));
  ASSERT_TRUE(store().delete_view("d"));
  // Deleting a view that does not exist counts as success.
  ASSERT_TRUE(store().delete_view("missing"));
  EXPECT_EQ(store().views()->size(), 2u);
}

TEST_F(StoreTest, SettingsHideInternalKeysAndReadBadJsonAsNull) {
  ASSERT_TRUE(store().set_setting("_views_seeded", json::Value::boolean(true)));
  ASSERT_TRUE(store().set_setting("theme", json::Value::string("dark")));
  ASSERT_TRUE(store().set_setting("theme", json::Value::string("light")));
  ASSERT_TRUE(store().set_setting("a_b", json::Value::integer(3)));
  // In a LIKE pattern a bare underscore matches any character, so hiding keys with '_%' would hide
  // them all. a_b and x_ carry an underscore that is not the first character and must be shown.
  sql("INSERT INTO setting (key, value) VALUES ('broken', '{nope'), ('x_', '[1]')");

  auto all = store().settings();
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> seen;
  for (const auto& [key, value] : *all) seen.push_back(key + "=" + value.dump());
  EXPECT_EQ(seen, (std::vector<std::string>{"a_b=3", "broken=null", "theme=\"light\"", "x_=[1]"}));
  // The mark is found by its own call although the list above leaves it out.
  EXPECT_TRUE(*store().marked("_views_seeded"));
  EXPECT_FALSE(*store().marked("_other"));
}

}  // namespace
}  // namespace orlix_mail::store::testing
