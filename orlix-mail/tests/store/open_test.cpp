#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

TEST_F(StoreTest, NewFileHoldsEveryTableAndTheIndex) {
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                   "('account', 'folder', 'message', 'setting', 'view', 'pending_flags', "
                   "'pending_move', 'invite', 'snooze')"),
            9);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                   "name = 'message_by_date' AND tbl_name = 'message'"),
            1);
  auto db = side();
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->text(0), "wal");
}

// The mail copy and its -wal and -shm files are the user's alone, whatever the umask.
TEST_F(StoreTest, NewFilesArePrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    const std::string file = (dir_ / ("umask" + std::to_string(mask) + ".sqlite3")).string();
    const mode_t before = ::umask(mask);
    auto s = Store::open(file);
    ::umask(before);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->set_setting("k", json::Value::boolean(true)));  // the WAL files exist now
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((file + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "umask " << mask << " " << suffix;
    }
  }
}

TEST_F(StoreTest, ReopeningKeepsRowsAndMarksMovesBeingSentUncertain) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  put(inbox, 1, mail("a1", "kept", 10));
  sql("INSERT INTO pending_move (folder, uid, account, dest, sending) VALUES "
      "(1, 10, 'a1', 'X', 0), (1, 11, 'a1', 'X', 1), (1, 12, 'a1', 'X', 2)");
  const auto schema = number("SELECT COUNT(*) FROM sqlite_master");
  store_.reset();

  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master"), schema);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message"), 1);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE uid = 10"), 0);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE uid = 11"), 2);
  EXPECT_EQ(number("SELECT sending FROM pending_move WHERE uid = 12"), 2);
}

std::string bytes_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layout's version lives in the file: files of before it (version 0) are brought up by
// creating what they lack, keeping every row; a file of a later layout is refused untouched.
TEST_F(StoreTest, FilesOfEachLayoutVersionOpenOrAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::string change;  // made on a closed store's file
    bool opens;
    std::size_t kept = 1;  // kept messages after one more is kept
  } cases[] = {
      {"of before the version", "DROP TABLE pending_sent; PRAGMA user_version = 0", true},
      {"of this version", "", true},
      // A file an older build of this version wrote: the kept messages' table is created where
      // it lacks, the version staying, so that build still opens the file (and leaves the
      // table alone).
      {"of this version without kept messages", "DROP TABLE kept_message", true},
      {"of this version without renewal marks", "DROP TABLE renewal", true},
      // A file an older build of this version wrote, its kept messages without the Message-ID
      // of their Drafts copies: the column is added, the version staying, and a row it left
      // reads as one without.
      {"of this version without the kept messages' Message-IDs",
       "ALTER TABLE kept_message DROP COLUMN message_id; INSERT INTO kept_message (account, "
       "state, subject, draft) VALUES ('a1', 'written', 'Older', '{}')",
       true, 2},
      // Files of before Thunderbird's numbers are brought up by creating their tables.
      {"of the version before Thunderbird's numbers",
       "DROP TABLE thunderbird_number; DROP TABLE thunderbird_folder; PRAGMA user_version = 1",
       true},
      {"of a later version", "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir_ / (std::string(c.name) + ".sqlite3")).string();
    {
      auto s = Store::open(file);
      ASSERT_TRUE(s) << s.error();
      ASSERT_TRUE(s->put_account("a1", AccountConfig{}));
    }
    {
      // Its last commit stays in the WAL, as after a kill.
      auto db = sql::Db::open(file, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db) << db.error();
      ASSERT_EQ(sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(db->exec("PRAGMA wal_autocheckpoint = 0"));
      if (!c.change.empty()) {
        ASSERT_TRUE(db->exec(c.change));
      }
      ASSERT_TRUE(db->exec("INSERT INTO setting (key, value) VALUES ('left', '1')"));
    }
    auto bytes = [&] { return bytes_of(file) + "|" + bytes_of(file + "-wal"); };
    const std::string before = bytes();
    {
      auto s = Store::open(file);
      if (!c.opens) {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "This mail file was written by a newer version of OrlixMail (" + file +
                                 "). Use that version, or move the file away to start again; "
                                 "your mail stays on the server.");
        EXPECT_EQ(bytes(), before);
        continue;
      }
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->accounts()->size(), 1u);
      EXPECT_TRUE(s->kept_sent("a1"));
      ASSERT_TRUE(s->keep_written("composer", "a1", "Kept", "{}"));
      auto left = s->take_left_kept();
      ASSERT_TRUE(left) << left.error();
      EXPECT_EQ(left->size(), c.kept);
      for (const auto& k : *left) {
        EXPECT_EQ(k.message_id, std::nullopt) << k.subject;
        ASSERT_TRUE(s->set_kept_message_id(k.id, "<" + k.subject + "@example.org>"));
      }
      EXPECT_EQ(s->kept(left->back().id)->value().message_id, "<Kept@example.org>");
      ASSERT_TRUE(s->mark_renewal("a1"));
      EXPECT_EQ(*s->marked_renewals(), std::vector<std::string>{"a1"});
    }
    auto db = sql::Db::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    auto st = db->prepare("PRAGMA user_version");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*st->integer(0), kSchemaVersion);
  }
}

// The tests' failing disk: a refused commit fails that write and leaves none of it, a
// transaction included; reads are not asked, and the store goes on working afterwards.
TEST_F(StoreTest, AWriteWhoseCommitIsRefusedLeavesNothingAndTheStoreGoesOn) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  put(inbox, 1, mail("a1", "one", 10));
  put(inbox, 2, mail("a1", "two", 20));
  int asked = 0;
  bool refuse = true;
  store().check_writes_for_test([&] {
    ++asked;
    return !refuse;
  });
  ASSERT_TRUE(store().known(inbox));
  EXPECT_EQ(asked, 0);

  EXPECT_FALSE(store().set_flags(inbox, 1, flags_of(true)));
  EXPECT_FALSE(store().delete_messages(inbox, {1, 2}));  // one transaction of several statements
  EXPECT_FALSE(store().transaction([&](Store& s) -> Status {
    ORLIX_TRY(s.queue_flags(inbox, 2, "a1", flags_of(false), flags_of(true)));
    return s.set_flags(inbox, 2, flags_of(true));
  }));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE seen = 0"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_flags"), 0);

  refuse = false;
  ASSERT_TRUE(store().transaction([&](Store& s) -> Status {
    ORLIX_TRY(s.queue_flags(inbox, 2, "a1", flags_of(false), flags_of(true)));
    return s.set_flags(inbox, 2, flags_of(true));
  }));
  EXPECT_EQ(asked, 4);
  store().check_writes_for_test(nullptr);
  ASSERT_TRUE(store().set_flags(inbox, 1, flags_of(true)));
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message WHERE seen = 1"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM pending_flags"), 1);
}

TEST(StoreOpen, FileThatIsNotADatabaseFails) {
  const auto dir = temp_folder();
  const auto path = (dir / "mail.sqlite3").string();
  std::ofstream(path) << "these are not the pages of a database, just a line of text that is "
                         "long enough to fill the header SQLite reads first\n";
  auto s = Store::open(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "file is not a database");
  std::filesystem::remove_all(dir);
}

// Refused before anything is made: the name up to the NUL ("mail") is no file of ours.
TEST(StoreOpen, PathWithNulFailsAndMakesNoFile) {
  const auto dir = temp_folder();
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto s = Store::open(std::string("mail\0.sqlite3", 13));
  EXPECT_FALSE(s);
  EXPECT_FALSE(std::filesystem::exists(dir / "mail"));
  std::filesystem::current_path(before);
  std::filesystem::remove_all(dir);
}

// "file:...?mode=ro" read as a URI would open an existing "x.sqlite3" read-only (or fail);
// taken as a plain name it creates a file of exactly that name.
TEST(StoreOpen, RelativeNameThatLooksLikeAUriIsAPlainFileName) {
  const auto dir = temp_folder();
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    auto s = Store::open("file:x.sqlite3?mode=ro");
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE(s->put_account("a1", AccountConfig{}));
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "file:x.sqlite3?mode=ro"));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.sqlite3"));
  std::filesystem::current_path(before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlix_mail::store::testing
