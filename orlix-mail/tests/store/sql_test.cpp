#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

TEST(Sql, ColumnReadsRefuseOtherTypesAndNull) {
  const auto dir = temp_folder();
  auto db = sql::Db::open((dir / "t.sqlite3").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db) << db.error();
  auto st = db->prepare("SELECT NULL, 7, '7', x'', 1.5, ?1 IS NULL, ?2 IS NULL, length(?2)");
  ASSERT_TRUE(st);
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
  EXPECT_EQ(count(), 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orlix_mail::store::testing
