// A store on a real file in a fresh temporary folder, with a second connection for looking
// at (and tampering with) the rows behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "orlix_mail/store.hpp"
#include "store/sql.hpp"

namespace orlix_mail::store::testing {

// mkdtemp writes the chosen name over the X characters in place, so the pattern must be a
// modifiable string and is itself the result. An empty TMPDIR counts as unset.
inline std::filesystem::path temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orlix-store-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

inline RemoteFlags flags_of(bool seen, bool flagged = false, bool answered = false,
                            bool draft = false, std::vector<std::string> labels = {}) {
  return RemoteFlags{seen, flagged, answered, draft, std::move(labels)};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_folder();
    path_ = (dir_ / "mail.sqlite3").string();
    auto s = Store::open(path_);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
  }
  void TearDown() override {
    // The store goes before its folder, so the database is not removed while still in use. The
    // error_code overload keeps a failed clean-up from throwing.
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Store& store() { return *store_; }

  // Runs statements on a second connection to the same file.
  void sql(const std::string& text) {
    auto db = side();
    auto st = db.exec(text);
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(st) << text << ": " << st.error();
  }
  // The first column of the first row, as an integer (-1 when there is no row).
  std::int64_t number(const std::string& text) {
    auto db = side();
    auto st = db.prepare(text);
    EXPECT_TRUE(st) << text;
    // EXPECT_TRUE records the failure but does not return, so this line keeps a statement that was
    // not prepared from being stepped.
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row) << text << ": " << row.error();
    if (!row || !*row) return -1;
    auto v = st->integer(0);
    EXPECT_TRUE(v) << v.error();
    return v ? *v : -1;
  }

  // Without SQLITE_OPEN_CREATE a wrong path is an error instead of a new, empty database.
  sql::Db side() {
    auto db = sql::Db::open(path_, SQLITE_OPEN_READWRITE);
    if (!db) ADD_FAILURE() << db.error();
    return std::move(*db);
  }

  // The name is derived from the path, and expected folder rows and counts spell it out, as in
  // "INBOX name".
  std::int64_t folder(const std::string& account, const std::string& path,
                      std::optional<std::string> role = std::nullopt) {
    auto id = store().put_folder(account, path, path + " name", role);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }

  // Leaves id, folder and role unset, since the store fills them in on reading.
  static Summary mail(const std::string& account, const std::string& subject, std::int64_t date,
                      std::optional<std::string> message_id = std::nullopt, bool seen = false) {
    Summary s;
    s.account = account;
    s.subject = subject;
    s.preview = subject + " preview";
    s.date = date;
    s.seen = seen;
    s.from = Person{"Ann", "ann@example.org"};
    s.to = {Person{"", "bob@example.org"}};
    s.message_id = std::move(message_id);
    return s;
  }

  // The size is fixed at 1000, which the round-trip test reads back from the column.
  void put(std::int64_t folder_id, std::uint32_t uid, const Summary& s) {
    auto st = store().put_message(folder_id, uid, s, 1000);
    ASSERT_TRUE(st) << st.error();
  }

  std::filesystem::path dir_;
  std::string path_;
  std::optional<Store> store_;
};

}  // namespace orlix_mail::store::testing
