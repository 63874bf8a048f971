// Thunderbird's numbers beside the UIDs a Thunderbird folder's messages keep.
#include <algorithm>
#include <set>

#include "detail.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

using detail::run;
using detail::statement;

// Lists a folder's messages with the number and session each has in Thunderbird, and keeps those
// pairs in step as numbers change. A message with no row in thunderbird_number counts as numbered
// by its own UID under the folder's uidvalidity; one with a row uses that row, even when its
// session is NULL, hence the CASE rather than a COALESCE. The top in thunderbird_folder remembers
// UIDs whose messages may be gone. Both writers below bring that mark up to date before they rely
// on it, inside one transaction.
Result<std::vector<ThunderbirdNumber>> Store::thunderbird_numbers(std::int64_t folder) {
  ORLIX_TRY_ASSIGN(
      auto st,
      statement(*db_,
                "SELECT m.uid, COALESCE(t.number, m.uid), "
                "CASE WHEN t.uid IS NULL THEN f.uidvalidity ELSE t.session END, m.message_id "
                "FROM message m JOIN folder f ON f.id = m.folder "
                "LEFT JOIN thunderbird_number t ON t.folder = m.folder AND t.uid = m.uid "
                "WHERE m.folder = ?1 ORDER BY m.uid",
                folder));
  std::vector<ThunderbirdNumber> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ThunderbirdNumber n;
    ORLIX_TRY_ASSIGN(const auto uid, st.integer(0));
    ORLIX_TRY_ASSIGN(const auto number, st.integer(1));
    ORLIX_TRY_ASSIGN(const auto session, st.opt_integer(2));
    ORLIX_TRY_ASSIGN(n.message_id, st.opt_text(3));
    n.uid = detail::low32(uid);
    n.number = detail::low32(number);
    if (session) n.session = detail::low32(*session);
    out.push_back(std::move(n));
  }
  return out;
}

// Only raises a mark that exists: a folder without a thunderbird_folder row is left alone, and
// top_of makes that row when one is needed. It has to run before messages are deleted, because it
// reads the highest UID from the message table.
Status Store::keep_thunderbird_top(std::int64_t folder) {
  return run(*db_,
             "UPDATE thunderbird_folder SET top = MAX(top, COALESCE((SELECT MAX(uid) FROM "
             "message WHERE folder = ?1), 0)) WHERE folder = ?1",
             folder);
}

namespace {

Status put_number(sql::Db& db, std::int64_t folder, std::uint32_t uid, std::uint32_t number,
                  std::optional<std::uint32_t> session) {
  ORLIX_TRY_ASSIGN(auto st, statement(db,
                                      "INSERT INTO thunderbird_number (folder, uid, number, "
                                      "session) VALUES (?1, ?2, ?3, ?4) ON CONFLICT(folder, uid) "
                                      "DO UPDATE SET number = excluded.number, "
                                      "session = excluded.session",
                                      folder, uid, number));
  // The statement call fills only ?1 to ?3, so the session is bound here. A missing one is stored
  // as NULL and read back as no session, not as the folder's uidvalidity.
  if (session)
    ORLIX_TRY(st.bind(4, static_cast<std::int64_t>(*session)));
  else
    ORLIX_TRY(st.bind_null(4));
  return st.run();
}

// The highest UID the folder ever had, its mark made where it had none.
Result<std::uint32_t> top_of(sql::Db& db, std::int64_t folder) {
  // MAX without GROUP BY yields one row even for an empty folder, so the mark starts at 0 there. A
  // mark already present stays as it is.
  ORLIX_TRY(run(db,
                "INSERT INTO thunderbird_folder (folder, top) SELECT ?1, COALESCE(MAX(uid), 0) "
                "FROM message WHERE folder = ?1 ON CONFLICT(folder) DO NOTHING",
                folder));
  ORLIX_TRY_ASSIGN(auto st,
                   statement(db, "SELECT top FROM thunderbird_folder WHERE folder = ?1", folder));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::uint32_t{0};
  ORLIX_TRY_ASSIGN(const auto top, st.integer(0));
  return detail::low32(top);
}

}  // namespace

Status Store::renumber_thunderbird(
    std::int64_t folder, std::uint32_t session,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& kept) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  // The mark is made before any message goes, so that none of their UIDs is given again.
  ORLIX_TRY(keep_thunderbird_top(folder));
  // Called for the row it inserts, not for its result: keep_thunderbird_top does nothing where the
  // folder had no mark yet.
  ORLIX_TRY_ASSIGN(const auto top, top_of(*db_, folder));
  (void)top;
  ORLIX_TRY_ASSIGN(const auto numbers, thunderbird_numbers(folder));
  std::set<std::uint32_t> keep;
  for (const auto& [uid, number] : kept) {
    keep.insert(uid);
    ORLIX_TRY(put_number(*db_, folder, uid, number, session));
  }
  // Stored messages whose UID is not among the kept pairs are deleted; the others keep their UID
  // and change only number and session.
  std::vector<std::uint32_t> gone;
  for (const auto& n : numbers)
    if (!keep.contains(n.uid)) gone.push_back(n.uid);
  ORLIX_TRY(delete_messages(folder, gone));
  // From here on a message without a row of its own is read as belonging to the new session.
  ORLIX_TRY(run(*db_, "UPDATE folder SET uidvalidity = ?2 WHERE id = ?1", folder, session));
  return tx.commit();
}

Result<std::uint32_t> Store::new_thunderbird_uid(std::int64_t folder, std::uint32_t number,
                                                 std::optional<std::uint32_t> session) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  ORLIX_TRY(keep_thunderbird_top(folder));
  ORLIX_TRY_ASSIGN(const std::uint32_t top, top_of(*db_, folder));
  // Checked before the addition below, where top + 1 would wrap round to 0.
  if (top == UINT32_MAX) return fail("This Thunderbird folder has no message number left.");
  // Thunderbird's number serves as the UID when it is above the mark. With top 40, number 57 gives
  // UID 57, while number 12 gives UID 41 and a row holding 12.
  const std::uint32_t uid = number > top ? number : top + 1;
  // Raised before the message itself is stored, so a second call gets a higher UID even if no
  // message has arrived under the first.
  ORLIX_TRY(run(*db_, "UPDATE thunderbird_folder SET top = ?2 WHERE folder = ?1", folder, uid));
  ORLIX_TRY(put_number(*db_, folder, uid, number, session));
  ORLIX_TRY(tx.commit());
  return uid;
}

}  // namespace orlix_mail::store
