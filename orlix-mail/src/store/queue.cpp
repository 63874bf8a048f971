// Queued flag changes and moves, copies to file in Sent, snoozes and invitations.
#include "detail.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

using detail::run;
using detail::statement;

namespace {

// sending: 0 queued, 1 being sent, 2 uncertain.
constexpr std::int64_t kBeingSent = 1;
// take_moves, retry_moves and move_uncertain write 1 and 2 as plain digits in their SQL, so a
// change to these values must be made there too.
constexpr std::int64_t kUncertain = 2;

// The first three columns of a queued row: its folder, the folder's path and the uid.
template <class Row>
Status read_place(const sql::Stmt& st, Row& r) {
  // Each query read through here must select folder, path and uid as columns 0 to 2, with its own
  // columns from 3 on. A NULL or a value of another type fails the read instead of giving 0.
  ORLIX_TRY_ASSIGN(r.folder, st.integer(0));
  ORLIX_TRY_ASSIGN(r.path, st.text(1));
  ORLIX_TRY_ASSIGN(const auto uid, st.integer(2));
  r.uid = detail::low32(uid);
  return ok();
}

// The uids a query over one folder answers in its first column.
Result<std::set<std::uint32_t>> uids(sql::Db& db, std::string_view text, std::int64_t folder) {
  ORLIX_TRY_ASSIGN(auto st, statement(db, text, folder));
  std::set<std::uint32_t> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(const auto uid, st.integer(0));
    out.insert(detail::low32(uid));
  }
  return out;
}

}  // namespace

// ---- Flag changes ----

Status Store::queue_flags(std::int64_t folder, std::uint32_t uid, std::string_view account,
                          const RemoteFlags& before, const RemoteFlags& after) {
  // On a conflict only after is replaced, so before keeps the flags from the first queued change.
  // Queuing A to B and then B to C leaves one row, A to C. A change back to A leaves a row from A
  // to A; it is not removed.
  return run(*db_,
             "INSERT INTO pending_flags (folder, uid, account, before, after) "
             "VALUES (?1, ?2, ?3, ?4, ?5)\n"
             "  ON CONFLICT(folder, uid) DO UPDATE SET after = excluded.after",
             folder, uid, account, to_json(before), to_json(after));
}

// The join leaves out rows whose folder no longer exists; they stay in the table. The order keeps
// the changes of one folder together.
Result<std::vector<PendingFlags>> Store::pending_flags(std::string_view account) {
  ORLIX_TRY_ASSIGN(
      auto st, statement(*db_,
                         "SELECT p.folder, f.path, p.uid, p.before, p.after FROM pending_flags p "
                         "JOIN folder f ON f.id = p.folder\n"
                         "  WHERE p.account = ?1 ORDER BY p.folder, p.uid",
                         account));
  return detail::read_rows(st, [](const sql::Stmt& row) -> Result<PendingFlags> {
    PendingFlags p;
    ORLIX_TRY(read_place(row, p));
    ORLIX_TRY_ASSIGN(const auto before, row.text(3));
    ORLIX_TRY_ASSIGN(const auto after, row.text(4));
    p.before = detail::remote_flags_or_empty(before);
    p.after = detail::remote_flags_or_empty(after);
    return p;
  });
}

Result<std::set<std::uint32_t>> Store::pending_uids(std::int64_t folder) {
  return uids(*db_, "SELECT uid FROM pending_flags WHERE folder = ?1", folder);
}

// Matching on after protects a change queued in the meantime. If B was sent while queue_flags
// replaced it with C, clearing B matches no row and C stays queued. The comparison is on the JSON
// text, so to_json must write equal flags identically.
Status Store::clear_pending(std::int64_t folder, std::uint32_t uid, const RemoteFlags& after) {
  return run(*db_, "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2 AND after = ?3",
             folder, uid, to_json(after));
}

// Unlike clear_pending, this deletes the row whatever its after holds, including a newer change.
Status Store::drop_pending(std::int64_t folder, std::uint32_t uid) {
  return run(*db_, "DELETE FROM pending_flags WHERE folder = ?1 AND uid = ?2", folder, uid);
}

// ---- Moves ----

Result<bool> Store::queue_move(std::string_view account, std::int64_t folder, std::uint32_t uid,
                               std::string_view own_path, std::string_view dest) {
  ORLIX_TRY_ASSIGN(
      auto st, statement(*db_, "SELECT sending FROM pending_move WHERE folder = ?1 AND uid = ?2",
                         folder, uid));
  ORLIX_TRY_ASSIGN(const bool queued, st.step());
  std::int64_t sending = 0;
  if (queued) {
    ORLIX_TRY_ASSIGN(sending, st.integer(0));
  }
  // take_moves has already handed out this row's destination, so a change here would not reach the
  // move in progress. False tells the caller that nothing was changed.
  if (queued && sending == kBeingSent) return false;
  const bool cancel = dest == own_path;
  if (cancel) {
    // An uncertain move may already have happened on the server; dropping its row would lose
    // the way back, so the cancel waits until a flush has settled it.
    if (queued && sending == kUncertain) return false;
    // With nothing queued this deletes no row and still answers true: the message is already where
    // it was asked to go.
    ORLIX_TRY(run(*db_, "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2", folder, uid));
    return true;
  }
  // A conflict replaces dest but leaves sending alone, so an uncertain row stays at 2 with its new
  // destination and take_moves still reports it as uncertain.
  ORLIX_TRY(run(*db_,
                "INSERT INTO pending_move (folder, uid, account, dest) VALUES (?1, ?2, ?3, ?4)\n"
                "  ON CONFLICT(folder, uid) DO UPDATE SET dest = excluded.dest",
                folder, uid, account, dest));
  return true;
}

Result<std::vector<PendingMove>> Store::take_moves(std::string_view account) {
  // A row still marked being sent was left by a flush that never finished: its outcome is
  // as unknown as an uncertain one's.
  ORLIX_TRY_ASSIGN(
      auto st,
      statement(*db_,
                "SELECT p.folder, f.path, p.uid, p.dest, p.sending <> 0 FROM pending_move p "
                "JOIN folder f ON f.id = p.folder\n"
                "  WHERE p.account = ?1 ORDER BY p.folder, p.dest, p.uid",
                account));
  const auto read = [](const sql::Stmt& row) -> Result<PendingMove> {
    PendingMove m;
    ORLIX_TRY(read_place(row, m));
    ORLIX_TRY_ASSIGN(m.dest, row.text(3));
    // The query's sending <> 0 gives false for 0 and true for both 1 and 2.
    ORLIX_TRY_ASSIGN(m.uncertain, row.boolean(4));
    return m;
  };
  // The rows must be read before the update below. Once it has set sending to 1, every move would
  // read as uncertain, even one never tried.
  ORLIX_TRY_ASSIGN(auto out, detail::read_rows(st, read));
  // Only the rows handed out: a move out of a folder that is gone is never sent, so marking
  // it would leave it being sent for good.
  ORLIX_TRY(run(*db_,
                "UPDATE pending_move SET sending = 1 WHERE account = ?1 "
                "AND EXISTS (SELECT 1 FROM folder f WHERE f.id = pending_move.folder)",
                account));
  return out;
}

// Moves still marked as being sent become uncertain. queue_move can then give them another
// destination but still refuses to cancel them, and the next take_moves hands them out as
// uncertain. Rows at 0 are untouched.
Status Store::retry_moves(std::string_view account) {
  return run(*db_, "UPDATE pending_move SET sending = 2 WHERE account = ?1 AND sending = 1",
             account);
}

Status Store::drop_move(std::int64_t folder, std::uint32_t uid) {
  return run(*db_, "DELETE FROM pending_move WHERE folder = ?1 AND uid = ?2", folder, uid);
}

Status Store::move_uncertain(std::int64_t folder, std::uint32_t uid) {
  return run(*db_, "UPDATE pending_move SET sending = 2 WHERE folder = ?1 AND uid = ?2", folder,
             uid);
}

Result<std::set<std::uint32_t>> Store::moving_uids(std::int64_t folder) {
  return uids(*db_, "SELECT uid FROM pending_move WHERE folder = ?1", folder);
}

// The order of moved_copies decides the answer: the highest uid already in the destination folder,
// and a message still waiting to move there only when the folder holds none.
Result<std::optional<MessageAt>> Store::find_moved(std::string_view account,
                                                   std::string_view message_id,
                                                   std::int64_t dest_folder) {
  ORLIX_TRY_ASSIGN(auto all, moved_copies(account, message_id, dest_folder));
  if (all.empty()) return std::optional<MessageAt>();
  return std::optional<MessageAt>(all.front());
}

Result<std::vector<MessageAt>> Store::moved_copies(std::string_view account,
                                                   std::string_view message_id,
                                                   std::int64_t dest_folder) {
  // A message counts as in the destination if it lies there with no move queued, or if its queued
  // move names that folder's path. The comparison in ORDER BY gives 1 or 0, so copies already
  // there come first. For folder 5 holding uids 9 and 12, with uid 40 of folder 3 queued to it,
  // the order is 12, 9, 40. A message in folder 5 queued for elsewhere is left out.
  ORLIX_TRY_ASSIGN(auto st,
                   statement(*db_,
                             "SELECT m.folder, m.uid FROM message m LEFT JOIN pending_move pm "
                             "ON pm.folder = m.folder AND pm.uid = m.uid\n"
                             "  WHERE m.account = ?1 AND m.message_id = ?2\n"
                             "  AND ((m.folder = ?3 AND pm.dest IS NULL) OR pm.dest = (SELECT path "
                             "FROM folder WHERE id = ?3))\n"
                             "  ORDER BY m.folder = ?3 DESC, m.uid DESC",
                             account, message_id, dest_folder));
  std::vector<MessageAt> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    MessageAt at;
    ORLIX_TRY_ASSIGN(at.folder, st.integer(0));
    ORLIX_TRY_ASSIGN(const auto uid, st.integer(1));
    at.uid = detail::low32(uid);
    out.push_back(at);
  }
  return out;
}

// ---- Copies to file in Sent ----

Result<std::int64_t> Store::keep_sent(std::string_view account, std::string_view message_id,
                                      std::string_view bytes) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_,
                                      "INSERT INTO pending_sent (account, message_id, bytes) "
                                      "VALUES (?1, ?2, ?3)",
                                      account, message_id));
  // Bound apart from the others so that it is stored as a blob: kept_sent reads it with opt_blob,
  // which refuses a text.
  ORLIX_TRY(st.bind_blob(3, bytes));
  ORLIX_TRY(st.run());
  // Read straight after the insert, because another insert on this connection would replace the
  // value.
  return db_->last_insert_rowid();
}

Result<std::vector<KeptSent>> Store::kept_sent(std::string_view account) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_,
                                      "SELECT id, message_id, bytes, begun FROM pending_sent "
                                      "WHERE account = ?1 ORDER BY id",
                                      account));
  return detail::read_rows(st, [](const sql::Stmt& row) -> Result<KeptSent> {
    KeptSent k;
    ORLIX_TRY_ASSIGN(k.id, row.integer(0));
    ORLIX_TRY_ASSIGN(k.message_id, row.text(1));
    // A NULL and an empty blob both come out as an empty string.
    ORLIX_TRY_ASSIGN(auto bytes, row.opt_blob(2));
    k.bytes = std::move(bytes).value_or(std::string());
    ORLIX_TRY_ASSIGN(k.begun, row.boolean(3));
    return k;
  });
}

Status Store::mark_sent_begun(std::int64_t id, bool begun) {
  return run(*db_, "UPDATE pending_sent SET begun = ?2 WHERE id = ?1", id,
             std::int64_t{begun ? 1 : 0});
}

Status Store::drop_sent(std::int64_t id) {
  return run(*db_, "DELETE FROM pending_sent WHERE id = ?1", id);
}

// ---- Snoozes and invitations ----

Status Store::snooze(const Summary& summary, std::optional<std::int64_t> until) {
  // A message's own Message-ID stays the same when it changes folder, so a snooze stored under it
  // still matches after a move.
  const std::string& key = summary.message_id ? *summary.message_id : summary.id;
  // No time means the snooze is removed.
  if (!until)
    return run(*db_, "DELETE FROM snooze WHERE account = ?1 AND key = ?2", summary.account, key);
  return run(*db_,
             "INSERT INTO snooze (account, key, until) VALUES (?1, ?2, ?3)\n"
             "  ON CONFLICT(account, key) DO UPDATE SET until = excluded.until",
             summary.account, key, *until);
}

Status Store::put_invite(std::string_view account, std::int64_t folder, std::uint32_t uid,
                         std::string_view ical) {
  return run(*db_,
             "INSERT INTO invite (folder, uid, account, body) VALUES (?1, ?2, ?3, ?4)\n"
             "  ON CONFLICT(folder, uid) DO UPDATE SET body = excluded.body",
             folder, uid, account, ical);
}

Result<std::vector<InviteRow>> Store::invites() {
  // The joins drop invitations whose message or folder row is gone. The NULL test is needed
  // because NULL NOT IN (...) is not true in SQL, which would hide invitations in folders without
  // a role. The rows come from all accounts, in no set order.
  ORLIX_TRY_ASSIGN(auto st,
                   db_->prepare("SELECT i.account, i.folder, i.uid, m.date, i.body FROM invite i\n"
                                "  JOIN message m ON m.folder = i.folder AND m.uid = i.uid\n"
                                "  JOIN folder f ON f.id = i.folder\n"
                                "  WHERE f.role IS NULL OR f.role NOT IN ('trash', 'junk')"));
  return detail::read_rows(st, [](const sql::Stmt& row) -> Result<InviteRow> {
    InviteRow r;
    ORLIX_TRY_ASSIGN(r.account, row.text(0));
    ORLIX_TRY_ASSIGN(const auto folder, row.integer(1));
    ORLIX_TRY_ASSIGN(const auto uid, row.integer(2));
    // Built from r.account, so the account must be read first.
    r.id = message_id(r.account, folder, detail::low32(uid));
    // A NULL date fails the whole read, not just this row.
    ORLIX_TRY_ASSIGN(r.date, row.integer(3));
    ORLIX_TRY_ASSIGN(r.body, row.text(4));
    return r;
  });
}

}  // namespace orlix_mail::store
