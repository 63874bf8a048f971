// The list and the counts are read from indexes: SQLite's plan for each statement may neither
// scan the message table nor sort, and files made before the indexes get them at open.
#include <string>
#include <vector>

#include "store/detail.hpp"
#include "store/fixture.hpp"

namespace orlix_mail::store::testing {
namespace {

// The detail lines of EXPLAIN QUERY PLAN.
std::vector<std::string> plan(sql::Db& db, std::string_view text) {
  auto st = db.prepare("EXPLAIN QUERY PLAN " + std::string(text));
  EXPECT_TRUE(st) << text << ": " << st.error();
  std::vector<std::string> out;
  if (!st) return out;
  for (;;) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error();
    if (!row || !*row) break;
    auto detail = st->text(3);
    EXPECT_TRUE(detail) << detail.error();
    if (detail) out.push_back(*detail);
  }
  return out;
}

// A plan that walks the message table row by row or sorts: "SCAN m" without an index, or a
// temporary B-tree for ORDER BY or GROUP BY.
std::string costly_step(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (l.find("TEMP B-TREE") != std::string::npos) return l;
    const bool scan = l.rfind("SCAN m", 0) == 0 || l.rfind("SCAN message", 0) == 0;
    if (scan && l.find("INDEX") == std::string::npos) return l;
  }
  return {};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(StoreTest, ListAndCountsAreReadFromIndexes) {
  const std::vector<std::string> one{"a1"};
  const std::vector<std::string> two{"a1", "a2"};
  struct Case {
    const char* name;
    Scope scope;
  };
  const Case cases[] = {
      {"every account", Scope{}},
      {"one account", Scope{std::nullopt, std::nullopt, one}},
      {"two accounts", Scope{std::nullopt, std::nullopt, two}},
      {"a role of two accounts", Scope{"inbox", std::nullopt, two}},
      {"a folder of one account", Scope{std::nullopt, "INBOX", one}},
  };
  auto db = side();
  for (const auto& c : cases) {
    const auto query = detail::list_query(c.scope);
    ASSERT_TRUE(query) << c.name;
    const auto lines = plan(db, query->text);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(costly_step(lines), "") << c.name << "\n" << joined(lines);
  }
  for (const auto text : {detail::kCountsByFolder, detail::kCountsMoved}) {
    const auto lines = plan(db, text);
    ASSERT_FALSE(lines.empty()) << text;
    EXPECT_EQ(costly_step(lines), "") << text << "\n" << joined(lines);
  }
}

TEST_F(StoreTest, OpeningAFileMadeBeforeTheIndexesAddsThem) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  put(inbox, 1, mail("a1", "kept", 10));
  sql("DROP INDEX message_newest; DROP INDEX message_by_folder");
  store_.reset();

  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                   "'message' AND name IN ('message_newest', 'message_by_folder')"),
            2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM message"), 1);
  auto listed = store().list(Scope{}, 10);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace orlix_mail::store::testing
