// What the user wrote and what is being sent, kept in kept_message until it is safe elsewhere,
// and the sign-in renewals in flight, whose new token is not safe until it is stored.
#include "detail.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

using detail::run;
using detail::statement;

namespace {

// The two values the state column takes here. Rows with a slot are in state written, because
// keep_sending stores none.
constexpr std::string_view kWritten = "written";
constexpr std::string_view kSending = "sending";

// Reads by position, so the order here must match kKeptColumns. A state other than "sending" reads
// as not sending.
Result<KeptMessage> kept_row(const sql::Stmt& row) {
  KeptMessage k;
  ORLIX_TRY_ASSIGN(k.id, row.integer(0));
  ORLIX_TRY_ASSIGN(k.account, row.text(1));
  ORLIX_TRY_ASSIGN(const auto state, row.text(2));
  k.sending = state == kSending;
  ORLIX_TRY_ASSIGN(k.subject, row.text(3));
  ORLIX_TRY_ASSIGN(k.draft, row.text(4));
  ORLIX_TRY_ASSIGN(k.invite, row.opt_text(5));
  ORLIX_TRY_ASSIGN(k.message_id, row.opt_text(6));
  return k;
}

// The trailing blank lets callers append a WHERE or ORDER BY clause directly.
constexpr std::string_view kKeptColumns =
    "SELECT id, account, state, subject, draft, invite, message_id FROM kept_message ";

// Steps once, which is enough because both callers look up by id or by slot, and the upsert on
// slot needs that column to be unique.
Result<std::optional<KeptMessage>> one_kept(sql::Stmt& st) {
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<KeptMessage>();
  ORLIX_TRY_ASSIGN(auto k, kept_row(st));
  return std::optional<KeptMessage>(std::move(k));
}

}  // namespace

// Upserts the slot's row, which keeps its id. In the CASE, kept_message is the row before the
// update: handing over the same draft for the same account keeps the message_id set in between,
// while a changed draft or account resets it to NULL, as the CASE has no ELSE. A changed subject
// alone does not reset it.
Status Store::keep_written(std::string_view slot, std::string_view account,
                           std::string_view subject, std::string_view draft) {
  return run(*db_,
             "INSERT INTO kept_message (slot, account, state, subject, draft) "
             "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(slot) DO UPDATE SET "
             "account = excluded.account, state = excluded.state, subject = excluded.subject, "
             "draft = excluded.draft, invite = NULL, message_id = CASE WHEN "
             "kept_message.draft = excluded.draft AND kept_message.account = excluded.account "
             "THEN kept_message.message_id END",
             slot, account, kWritten, subject, draft);
}

Result<std::optional<KeptMessage>> Store::written(std::string_view slot) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, std::string(kKeptColumns) + "WHERE slot = ?1", slot));
  return one_kept(st);
}

Status Store::set_kept_message_id(std::int64_t id, std::string_view message_id) {
  return run(*db_, "UPDATE kept_message SET message_id = ?2 WHERE id = ?1", id, message_id);
}

Status Store::drop_written(std::string_view slot) {
  return run(*db_, "DELETE FROM kept_message WHERE slot = ?1", slot);
}

// Replaces the slot's draft with a sending row in one transaction, so the text is not lost between
// the delete and the insert. The new row has no slot, which leaves the slot free for another draft
// while the send runs.
Result<std::int64_t> Store::keep_sending(const std::optional<std::string>& slot,
                                         std::string_view account, std::string_view subject,
                                         std::string_view draft,
                                         const std::optional<std::string>& invite) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  if (slot) ORLIX_TRY(drop_written(*slot));
  ORLIX_TRY(run(*db_,
                "INSERT INTO kept_message (account, state, subject, draft, invite) "
                "VALUES (?1, ?2, ?3, ?4, ?5)",
                account, kSending, subject, draft, invite));
  // Read before anything else inserts on this connection, since it reports the latest insert.
  const std::int64_t id = db_->last_insert_rowid();
  ORLIX_TRY(tx.commit());
  return id;
}

Status Store::sending_failed(std::int64_t id, const std::optional<std::string>& slot) {
  if (!slot) return drop_kept(id);
  // A hand-over that came while the send ran holds newer words than the row.
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  // With the slot free, sending row 7 takes it and becomes written, so the DELETE below passes
  // over it. With the slot taken, row 7 stays sending and the DELETE removes it. The order
  // matters: deleting first would lose the draft in both cases.
  ORLIX_TRY(run(*db_,
                "UPDATE kept_message SET slot = ?2, state = ?3 WHERE id = ?1 AND NOT EXISTS "
                "(SELECT 1 FROM kept_message WHERE slot = ?2)",
                id, *slot, kWritten));
  ORLIX_TRY(run(*db_, "DELETE FROM kept_message WHERE id = ?1 AND state = ?2", id, kSending));
  return tx.commit();
}

// The row gets no slot, so written() does not find it; kept() and take_left_kept() do.
Status Store::sending_to_written(std::int64_t id) {
  return run(*db_, "UPDATE kept_message SET state = ?2 WHERE id = ?1 AND state = ?3", id, kWritten,
             kSending);
}

Status Store::drop_kept(std::int64_t id) {
  return run(*db_, "DELETE FROM kept_message WHERE id = ?1", id);
}

// Slots are cleared first so that a later keep_written to the same slot inserts a new row instead
// of overwriting one returned here. The rows stay stored until drop_kept removes them.
Result<std::vector<KeptMessage>> Store::take_left_kept() {
  ORLIX_TRY(run(*db_, "UPDATE kept_message SET slot = NULL WHERE slot IS NOT NULL"));
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, std::string(kKeptColumns) + "ORDER BY id"));
  return detail::read_rows(st, &kept_row);
}

Result<std::optional<KeptMessage>> Store::kept(std::int64_t id) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, std::string(kKeptColumns) + "WHERE id = ?1", id));
  return one_kept(st);
}

// Marks do not count: marking an account twice leaves one mark, and one clear_renewal removes it.
Status Store::mark_renewal(std::string_view account) {
  return run(*db_, "INSERT OR IGNORE INTO renewal (account) VALUES (?1)", account);
}

Status Store::clear_renewal(std::string_view account) {
  return run(*db_, "DELETE FROM renewal WHERE account = ?1", account);
}

// Reading leaves the marks in place.
Result<std::vector<std::string>> Store::marked_renewals() {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, "SELECT account FROM renewal ORDER BY account"));
  std::vector<std::string> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(auto account, st.text(0));
    out.push_back(std::move(account));
  }
  return out;
}

}  // namespace orlix_mail::store
