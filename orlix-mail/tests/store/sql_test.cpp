/*
 * Runs the SQLite wrapper against a real database file in a temporary folder that each test makes
 * and removes. Column reads must report a wrong type as an error instead of converting it.
 * Transactions must undo their work when they leave scope uncommitted, at either depth. Prepared
 * statements return to their database for reuse when they leave scope, so the last test depends on
 * where each one's block ends.
 */
#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

TEST(Sql, ColumnReadsRefuseOtherTypesAndNull) {
  const auto dir = temp_folder();
  auto db = sql::Db::open((dir / "t.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error();
  // Columns count from 0 and parameters from 1: ?1 is read back through column 5, ?2 through
  // columns 6 and 7.
  auto st = db->prepare("SELECT NULL, 7, '7', x'', 1.5, ?1 IS NULL, ?2 IS NULL, length(?2)");
  ASSERT_TRUE(st);
  // A default string_view has a null data pointer, which SQLite's own text binding would store as
  // NULL.
  ASSERT_TRUE(st->bind(1, std::string_view()));
  ASSERT_TRUE(st->bind_blob(2, ""));
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->integer(0));
  EXPECT_EQ(*st->opt_integer(0), std::nullopt);
  EXPECT_FALSE(st->text(0));
  EXPECT_EQ(*st->integer(1), 7);
  EXPECT_FALSE(st->text(1));
  EXPECT_EQ(st->integer(2).error(), "column 2 holds a text where an integer belongs");
  EXPECT_EQ(*st->text(2), "7");
  // SQLite returns a null pointer for a zero-length blob too, so only the column type tells it
  // from NULL.
  EXPECT_EQ(*st->opt_blob(3), std::string());
  EXPECT_FALSE(st->integer(4));
  EXPECT_FALSE(st->integer(99));
  // The empty text and the empty blob are values, not NULL.
  EXPECT_EQ(*st->integer(5), 0);
  EXPECT_EQ(*st->integer(6), 0);
  EXPECT_EQ(*st->integer(7), 0);
  EXPECT_FALSE(*st->step());

  auto bad = db->prepare("SELEKT 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "near \"SELEKT\": syntax error");
  std::filesystem::remove_all(dir);
}

TEST(Sql, TransactionRollsBackUnlessCommittedAndNests) {
  const auto dir = temp_folder();
  auto db = sql::Db::open((dir / "t.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v INTEGER)"));
  auto count = [&] {
    auto st = db->prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(*st->step());
    return *st->integer(0);
  };
  {
    auto tx = sql::Tx::begin(*db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  {
    auto outer = sql::Tx::begin(*db);
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1)"));
    {
      // SQLite refuses a BEGIN inside an open transaction, so nesting needs another mechanism.
      // Leaving this block must undo row 2 but keep row 1.
      auto inner = sql::Tx::begin(*db);
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (2)"));
    }
    {
      auto inner = sql::Tx::begin(*db);
      ASSERT_TRUE(db->exec("INSERT INTO t VALUES (3)"));
      ASSERT_TRUE(inner->commit());
    }
    ASSERT_TRUE(outer->commit());
  }
  // Rows 1 and 3 remain.
  EXPECT_EQ(count(), 2);
  std::filesystem::remove_all(dir);
}

// A kept statement comes back rewound with no bindings; one whose text is still in use (run
// inside its own loop) is a statement of its own, so neither loop disturbs the other.
TEST(Sql, KeptStatementsComeBackRewoundAndNeverShareAStep) {
  const auto dir = temp_folder();
  auto db = sql::Db::open((dir / "t.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const std::string text = "SELECT n FROM t WHERE n >= ?1 ORDER BY n";
  {
    auto first = db->prepare(text);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->bind(1, std::int64_t{2}));
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(*first->integer(0), 2);
  }  // left mid-loop
  auto outer = db->prepare(text);
  ASSERT_TRUE(outer);
  EXPECT_FALSE(*outer->step());  // rewound with no bindings: n >= NULL matches nothing
  // SQLite rejects a bind on a stepped statement until it is reset, even when the step found no
  // row.
  ASSERT_TRUE(outer->reset());
  ASSERT_TRUE(outer->bind(1, std::int64_t{1}));
  std::vector<std::int64_t> seen;
  for (;;) {
    auto row = outer->step();
    ASSERT_TRUE(row) << row.error();
    if (!*row) break;
    auto inner = db->prepare(text);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(inner->bind(1, *outer->integer(0)));
    std::int64_t count = 0;
    while (*inner->step()) ++count;
    // Tens hold the outer value, units the inner row count: 1 sees three rows and gives 13, 2
    // gives 22, 3 gives 31.
    seen.push_back(*outer->integer(0) * 10 + count);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{13, 22, 31}));
  EXPECT_EQ(db->cached(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlix_mail::store::testing
