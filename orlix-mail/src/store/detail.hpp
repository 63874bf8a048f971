// Helpers shared by the store's sources: statements prepared and bound in one call, the
// query pieces that place a message in its effective folder, and the JSON column readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"
#include "sql.hpp"

namespace orlix_mail::store::detail {

inline Status bind_param(sql::Stmt& s, int i, std::int64_t v) {
  return s.bind(i, v);
}
inline Status bind_param(sql::Stmt& s, int i, std::uint32_t v) {
  return s.bind(i, static_cast<std::int64_t>(v));
}
inline Status bind_param(sql::Stmt& s, int i, bool v) {
  return s.bind(i, static_cast<std::int64_t>(v ? 1 : 0));
}
inline Status bind_param(sql::Stmt& s, int i, std::string_view v) {
  return s.bind(i, v);
}
inline Status bind_param(sql::Stmt& s, int i, const std::string& v) {
  return s.bind(i, std::string_view(v));
}
inline Status bind_param(sql::Stmt& s, int i, const char* v) {
  return s.bind(i, std::string_view(v));
}
inline Status bind_param(sql::Stmt& s, int i, const std::optional<std::string>& v) {
  return s.bind(i, v);
}

template <class... A>
Status bind_all(sql::Stmt& st, const A&... args) {
  Status status;
  int i = 0;
  ((status ? (status = bind_param(st, ++i, args), 0) : 0), ...);
  return status;
}

// Prepared with ?1.. bound to the arguments in order.
template <class... A>
Result<sql::Stmt> statement(sql::Db& db, std::string_view text, const A&... args) {
  ORLIX_TRY_ASSIGN(auto st, db.prepare(text));
  ORLIX_TRY(bind_all(st, args...));
  return st;
}

template <class... A>
Status run(sql::Db& db, std::string_view text, const A&... args) {
  ORLIX_TRY_ASSIGN(auto st, statement(db, text, args...));
  return st.run();
}

// Every row of the statement, each read by `read` (a Result of the row); the first row that
// cannot be read fails them all.
template <class Read>
auto read_rows(sql::Stmt& st, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, const sql::Stmt&>::value_type>> {
  std::vector<typename std::invoke_result_t<Read&, const sql::Stmt&>::value_type> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) return out;
    ORLIX_TRY_ASSIGN(auto v, read(std::as_const(st)));
    out.push_back(std::move(v));
  }
}

// The stored integer's low 32 bits.
inline std::uint32_t low32(std::int64_t v) {
  return static_cast<std::uint32_t>(v);
}

// A JSON array of texts; anything else reads as no labels.
std::vector<std::string> labels_from_text(std::string_view text);
std::string labels_json(const std::vector<std::string>& labels);
// Unreadable flags read as all false and no labels.
RemoteFlags remote_flags_or_empty(std::string_view text);

// The row of a message joined with its queued move and the move's destination folder.
inline constexpr std::string_view kSource =
    " FROM message m"
    " LEFT JOIN pending_move pm ON pm.folder = m.folder AND pm.uid = m.uid"
    " LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest";
// The folder a message is shown and counted in: a queued move's destination (NULL when the
// account has no such folder), else its own.
inline constexpr std::string_view kEffectiveFolder =
    "(CASE WHEN pm.dest IS NULL THEN m.folder ELSE d.id END)";

// The list's statement for a scope (none when it can match nothing): ?1.. bound to params in
// order, then the limit.
struct ListQuery {
  std::string text;
  std::vector<std::string_view> params;
};
std::optional<ListQuery> list_query(const Scope& scope);

// An account's messages counted by stored folder (?1: the account).
inline constexpr std::string_view kCountsByFolder =
    "SELECT folder, COUNT(*), SUM(1 - seen) FROM message WHERE account = ?1 GROUP BY folder";
// The account's messages whose move waits: stored folder, destination's id (NULL: no such
// folder), 1 when unread. The few queued moves drive the loop (CROSS JOIN keeps them outside),
// not the account's many messages. folder_counts must run this very text: a copy with a plain
// JOIN lets SQLite walk every message of the account, and the plan test checks only this one.
inline constexpr std::string_view kCountsMoved =
    "SELECT m.folder, d.id, 1 - m.seen FROM pending_move pm"
    " CROSS JOIN message m ON m.folder = pm.folder AND m.uid = pm.uid"
    " LEFT JOIN folder d ON d.account = pm.account AND d.path = pm.dest"
    " WHERE m.account = ?1";

}  // namespace orlix_mail::store::detail
