// The list and the counts are read from indexes: SQLite's plan for each statement may neither
// scan the message table nor sort, and files made before the indexes get them at open.
#include <sqlite3.h>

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

// The texts of the statements that connections opened while it lives begin to run.
class Ran {
 public:
  Ran() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Ran::attach)); }
  ~Ran() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Ran::attach));
    texts().clear();
  }
  Ran(const Ran&) = delete;
  Ran& operator=(const Ran&) = delete;
  static std::vector<std::string>& texts() {
    static std::vector<std::string> seen;
    return seen;
  }

 private:
  static int attach(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Ran::traced, nullptr);
    return SQLITE_OK;
  }
  static int traced(unsigned, void*, void* stmt, void*) {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (text != nullptr) texts().emplace_back(text);
    return 0;
  }
};

// The counts as the product runs them: every statement is read from indexes, and the one
// that reads the queued moves walks those moves, not the account's messages.
TEST_F(StoreTest, TheCountsRunStatementsDrivenByIndexesAndQueuedMoves) {
  const auto inbox = folder("a1", "INBOX", "inbox");
  folder("a1", "Archive", "archive");
  put(inbox, 1, mail("a1", "moving", 10));
  ASSERT_TRUE(store().queue_move("a1", inbox, 1, "INBOX", "Archive"));
  store_.reset();
  const Ran ran;
  auto again = Store::open(path_);
  ASSERT_TRUE(again) << again.error();
  store_.emplace(std::move(*again));
  Ran::texts().clear();
  auto counts = store().folder_counts("a1");
  ASSERT_TRUE(counts) << counts.error();
  for (const auto& f : *counts) EXPECT_EQ(f.total, f.path == "Archive" ? 1 : 0) << f.path;

  auto db = side();
  bool read_moves = false;
  ASSERT_FALSE(Ran::texts().empty());
  for (const auto& text : Ran::texts()) {
    const auto lines = plan(db, text);
    EXPECT_EQ(costly_step(lines), "") << text << "\n" << joined(lines);
    if (text.find("pending_move") == std::string::npos) continue;
    read_moves = true;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("SCAN pm", 0), 0u) << text << "\n" << joined(lines);
  }
  EXPECT_TRUE(read_moves);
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
