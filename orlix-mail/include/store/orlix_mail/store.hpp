// The local mail store: one SQLite file ("mail.sqlite3") holding accounts, folders, message
// summaries with their raw cache, saved views, settings, the queues of flag changes and moves
// that wait for the server, snoozes, invitation texts, what is written or being sent, the
// accounts whose sign-in renewal is in flight and Thunderbird's numbers of its messages.
//
// Every operation answers its result or SQLite's error text unchanged; a lookup of a missing
// row answers none; stored JSON that cannot be read never fails a read (defaults, or the row
// is left out). Each statement commits when it ends; the removals that take several
// statements run in one transaction, so a failure leaves nothing half removed.
//
// The one exception is the write of a folder's sync result: the sync runs it through
// transaction(), after all of the folder's answers are in, with the service's store mutex
// held from BEGIN to COMMIT, so no other thread's statement lands inside it and a failure
// in the middle leaves the folder as it was before the write. The flush's removals of
// queued changes are never inside such a transaction: they stay done whatever follows.
//
// Statements are kept prepared, one cache per connection.
//
// Thread-safety: none. A Store is one SQLite connection opened without SQLite's own mutex;
// the mail service keeps it behind one mutex and calls every operation with it held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orlix_mail/json.hpp"
#include "orlix_mail/model.hpp"
#include "orlix_mail/result.hpp"

namespace orlix_mail::sql {
class Db;
class Stmt;
}  // namespace orlix_mail::sql

namespace orlix_mail::store {

// The layout this store writes, kept in the file's user_version. Files of before it read 0
// and are brought up to it by creating what they lack; a file of a higher one is refused.
// 2: Thunderbird's numbers beside a Thunderbird folder's messages (thunderbird_number,
// thunderbird_folder); a build of before would take the stored UIDs for Thunderbird's numbers.
inline constexpr std::int64_t kSchemaVersion = 2;

// Why a file of a higher layout is not opened.
std::string newer_file_sentence(const std::string& path);

// One stored folder.
struct FolderRow {
  std::int64_t id = 0;
  std::string account;
  std::string path;
  std::string name;
  std::optional<std::string> role;
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  bool operator==(const FolderRow&) const = default;
};

struct StoredAccount {
  std::string id;
  AccountConfig config;
  bool operator==(const StoredAccount&) const = default;
};

// A queued flag change: `before` is what the server had when the first still-queued change
// was made, `after` what it is to have.
struct PendingFlags {
  std::int64_t folder = 0;
  std::string path;  // the folder's path
  std::uint32_t uid = 0;
  RemoteFlags before;
  RemoteFlags after;
  bool operator==(const PendingFlags&) const = default;
};

// A queued move handed out for sending. `uncertain`: an earlier send of it never learnt its
// outcome, so the server may already have moved it.
struct PendingMove {
  std::int64_t folder = 0;
  std::string path;  // the source folder's path
  std::uint32_t uid = 0;
  std::string dest;  // the destination folder's path
  bool uncertain = false;
  bool operator==(const PendingMove&) const = default;
};

// The copy of a sent message that still has to be filed in the account's Sent folder.
// `begun`: its APPEND may have reached the server, whose answer was never learnt.
struct KeptSent {
  std::int64_t id = 0;
  std::string message_id;
  std::string bytes;
  bool begun = false;
  bool operator==(const KeptSent&) const = default;
};

// What the user wrote or is sending, kept so that no ending of the program loses it: a
// written row holds what an open composer or quick reply (its slot) last handed over, a sending
// row a message whose send has begun and not yet answered. A row an earlier run left has no
// slot.
struct KeptMessage {
  std::int64_t id = 0;
  std::string account;
  bool sending = false;
  std::string subject;
  std::string draft;                  // the draft's JSON; empty for an invitation answer
  std::optional<std::string> invite;  // an invitation answer's event title
  // The Message-ID its Drafts copy is written with, recorded before the copy's first APPEND;
  // none until then. A row that has one may be in Drafts already.
  std::optional<std::string> message_id;
  bool operator==(const KeptMessage&) const = default;
};

// A stored message of a Thunderbird folder: its UID, which it keeps across Thunderbird's
// sessions, the number Thunderbird gives it in `session` (none: not known), and its Message-ID.
struct ThunderbirdNumber {
  std::uint32_t uid = 0;
  std::uint32_t number = 0;
  std::optional<std::uint32_t> session;
  std::optional<std::string> message_id;
  bool operator==(const ThunderbirdNumber&) const = default;
};

// Where a message lies on the server.
struct MessageAt {
  std::int64_t folder = 0;
  std::uint32_t uid = 0;
  bool operator==(const MessageAt&) const = default;
};

// The address columns of one message, JSON left unread, for people suggestions.
struct AddressRow {
  std::string from_json;
  std::string to_json;
  std::string cc_json;
  std::int64_t date = 0;
  bool operator==(const AddressRow&) const = default;
};

// One stored invitation with its message's identifier and date.
struct InviteRow {
  std::string account;
  std::string id;  // message identifier
  std::int64_t date = 0;
  std::string body;  // iCalendar text
  bool operator==(const InviteRow&) const = default;
};

// Values that go into JSON columns of a message row.
namespace erased {
class Json {
 public:
  virtual ~Json() = default;
  virtual std::string json() const = 0;
};
template <class T>
class JsonOf;
template <>
class JsonOf<Person> final : public Json {
 public:
  explicit JsonOf(const Person& v) : v_(v) {}
  std::string json() const override { return to_json(v_); }

 private:
  const Person& v_;
};
template <>
class JsonOf<std::vector<Person>> final : public Json {
 public:
  explicit JsonOf(const std::vector<Person>& v) : v_(v) {}
  std::string json() const override { return to_json(v_); }

 private:
  const std::vector<Person>& v_;
};
template <>
class JsonOf<std::vector<std::string>> final : public Json {
 public:
  explicit JsonOf(const std::vector<std::string>& v) : v_(v) {}
  std::string json() const override;

 private:
  const std::vector<std::string>& v_;
};
}  // namespace erased

class Store {
 public:
  // Opens (creating when missing) the file at `path`, taken as a plain file name, never as a
  // URI; sets WAL, creates the schema and marks moves that were being sent as uncertain. A
  // file of a higher layout than kSchemaVersion is refused before anything is written
  // (newer_file_sentence).
  static Result<Store> open(const std::string& path);

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // Runs `write` in one transaction: everything it stored stays, or on its failure nothing.
  // Operations that take their own transaction nest inside it.
  Status transaction(const std::function<Status(Store&)>& write);

  // For tests of a failing disk: `allow` is asked before each write (a statement or a
  // transaction that changed the file) commits; false rolls that write back and fails it.
  void check_writes_for_test(std::function<bool()> allow);

  // ---- Accounts ----
  // A new account goes after every stored one; a stored one keeps its position.
  Status put_account(std::string_view id, const AccountConfig& config);
  // In position order, ties by id; rows whose configuration cannot be read are left out.
  Result<std::vector<StoredAccount>> accounts();
  // The one account with that id; none when it is missing or its configuration unreadable.
  Result<std::optional<StoredAccount>> account(std::string_view id);
  // The account with its folders, messages, queues, kept Sent copies, invitations and snoozes.
  Status delete_account(std::string_view id);

  // ---- Folders ----
  // Inserts, or renames and re-roles the folder with that path; answers its row id.
  Result<std::int64_t> put_folder(std::string_view account, std::string_view path,
                                  std::string_view name, const std::optional<std::string>& role);
  Result<std::optional<FolderRow>> folder(std::int64_t id);
  Result<std::optional<FolderRow>> folder_by_path(std::string_view account, std::string_view path);
  // In path (byte) order.
  Result<std::vector<FolderRow>> folders(std::string_view account);
  // The first by path of the account's folders with that role.
  Result<std::optional<FolderRow>> folder_by_role(std::string_view account, std::string_view role);
  // Removes every folder of the account not in `keep`, with its messages, queues and
  // invitations, and the account's queued moves into it.
  Status keep_folders(std::string_view account, const std::vector<std::int64_t>& keep);
  // Removes one folder of the account as keep_folders does; one not stored is no error.
  Status remove_folder(std::string_view account, std::int64_t id);
  // Records a sync's UIDVALIDITY and UIDNEXT. A changed UIDVALIDITY first empties the
  // folder's local copy (answers true); an absent one keeps the stored value.
  Result<bool> set_folder_state(std::int64_t id, std::optional<std::uint32_t> uidvalidity,
                                std::optional<std::uint32_t> uidnext);

  // ---- Views ----
  // A new view goes after every stored one; a stored one is replaced in place.
  Status put_view(const View& view);
  // In position order, ties by id; unreadable bodies are left out.
  Result<std::vector<View>> views();
  Status delete_view(std::string_view id);

  // ---- Settings ----
  Status set_setting(std::string_view key, const json::Value& value);
  // Every key not beginning with "_", by key; a value that is not JSON reads as null.
  Result<std::map<std::string, json::Value>> settings();
  // Whether the key is stored, internal keys included.
  Result<bool> marked(std::string_view key);

  // ---- Messages ----
  // Inserts the row; an existing row takes only the new flags and labels.
  Status put_message(std::int64_t folder, std::uint32_t uid, const Summary& summary,
                     std::uint32_t size);
  // Newest first, at most `limit`, each in its effective folder (a queued move's destination).
  Result<std::vector<Summary>> list(const Scope& scope, std::size_t limit);
  // The same list as the page's JSON array, written straight from the rows: the very text
  // to_json(list(scope, limit)) gives, or the same error, without the summaries between.
  Result<std::string> list_json(const Scope& scope, std::size_t limit);
  // None when the identifier does not split, names no row, or names another account's row.
  Result<std::optional<Summary>> summary(std::string_view id);
  Status set_flags(std::int64_t folder, std::uint32_t uid, const RemoteFlags& flags);
  Result<std::optional<RemoteFlags>> flags(std::int64_t folder, std::uint32_t uid);
  Result<std::unordered_map<std::uint32_t, RemoteFlags>> known(std::int64_t folder);
  Result<std::optional<std::string>> raw(std::int64_t folder, std::uint32_t uid);
  Status set_raw(std::int64_t folder, std::uint32_t uid, std::string_view raw);
  // All or nothing: the messages with their queued changes, moves and invitations.
  Status delete_messages(std::int64_t folder, const std::vector<std::uint32_t>& uids);
  // The newest messages of all accounts.
  Result<std::vector<AddressRow>> addresses(std::size_t limit);
  // Every folder of the account in path order with total and unread counted in effective
  // folders.
  Result<std::vector<FolderInfo>> folder_counts(std::string_view account);

  // ---- Thunderbird's numbers ----
  // A Thunderbird folder's messages keep their UIDs while Thunderbird numbers them anew in each
  // of its sessions. A message without a number of its own (a file of before the table) is
  // numbered by its UID in the folder's stored session (its UIDVALIDITY).
  // Every message of the folder with its number, by UID.
  Result<std::vector<ThunderbirdNumber>> thunderbird_numbers(std::int64_t folder);
  // The folder in a new session: the messages of `kept` (UID, number) take their numbers in it,
  // every other message goes with its queues and invitation, and the folder's UIDVALIDITY
  // becomes the session. One transaction.
  Status renumber_thunderbird(std::int64_t folder, std::uint32_t session,
                              const std::vector<std::pair<std::uint32_t, std::uint32_t>>& kept);
  // The UID for a new message that Thunderbird numbers `number` in `session`, its number kept
  // with it: the number itself when the folder never had a UID as high, else one above the
  // highest it ever had, so that an id given once names no other message later.
  Result<std::uint32_t> new_thunderbird_uid(std::int64_t folder, std::uint32_t number,
                                            std::optional<std::uint32_t> session);
  // Raises the folder's mark of the highest UID it ever had to its highest stored one (a
  // no-op for a folder that never numbered a Thunderbird message).
  Status keep_thunderbird_top(std::int64_t folder);

  // ---- Queued flag changes ----
  // A message already queued keeps its first `before` and takes the new `after`.
  Status queue_flags(std::int64_t folder, std::uint32_t uid, std::string_view account,
                     const RemoteFlags& before, const RemoteFlags& after);
  // Ordered by folder, then UID; rows of vanished folders are left out.
  Result<std::vector<PendingFlags>> pending_flags(std::string_view account);
  Result<std::set<std::uint32_t>> pending_uids(std::int64_t folder);
  // Removes the queued change only while its `after` is still the one sent.
  Status clear_pending(std::int64_t folder, std::uint32_t uid, const RemoteFlags& after);
  // Removes the queued change whatever it holds (the server refused it).
  Status drop_pending(std::int64_t folder, std::uint32_t uid);

  // ---- Queued moves ----
  // Queues, re-targets or (dest == `own_path`) cancels the message's move. Answers false and
  // changes nothing while its move is being sent, and refuses a cancel while its move is
  // uncertain: the server may already have moved it.
  Result<bool> queue_move(std::string_view account, std::int64_t folder, std::uint32_t uid,
                          std::string_view own_path, std::string_view dest);
  // Hands out the account's moves (by folder, destination, UID) and marks them being sent.
  Result<std::vector<PendingMove>> take_moves(std::string_view account);
  // Every move of the account still being sent becomes uncertain.
  Status retry_moves(std::string_view account);
  // One move is dropped (refused) or marked uncertain (put off).
  Status drop_move(std::int64_t folder, std::uint32_t uid);
  Status move_uncertain(std::int64_t folder, std::uint32_t uid);
  // UIDs of the folder with a queued move, in any sending state.
  Result<std::set<std::uint32_t>> moving_uids(std::int64_t folder);
  // A message of the account with that Message-ID in the destination folder, or with a move
  // there queued; one already there wins, then the highest UID.
  Result<std::optional<MessageAt>> find_moved(std::string_view account, std::string_view message_id,
                                              std::int64_t dest_folder);
  // Every such message, in the same order.
  Result<std::vector<MessageAt>> moved_copies(std::string_view account, std::string_view message_id,
                                              std::int64_t dest_folder);

  // ---- Copies to file in Sent ----
  // Kept until the server has answered their APPEND; answers the row's id.
  Result<std::int64_t> keep_sent(std::string_view account, std::string_view message_id,
                                 std::string_view bytes);
  // The account's kept copies, oldest first.
  Result<std::vector<KeptSent>> kept_sent(std::string_view account);
  Status mark_sent_begun(std::int64_t id, bool begun);
  Status drop_sent(std::int64_t id);

  // ---- What is written and what is being sent ----
  // Replaces the slot's row with a written one. The row keeps its Message-ID only while its
  // words stay the same: a copy written with it holds other words.
  Status keep_written(std::string_view slot, std::string_view account, std::string_view subject,
                      std::string_view draft);
  // The slot's row; none when it holds none.
  Result<std::optional<KeptMessage>> written(std::string_view slot);
  // Records the Message-ID of the row's Drafts copy.
  Status set_kept_message_id(std::int64_t id, std::string_view message_id);
  // Removes the slot's row.
  Status drop_written(std::string_view slot);
  // Keeps a sending row, without a slot; the slot's written row, when a slot is given, goes in
  // the same commit. Answers the new row's id.
  Result<std::int64_t> keep_sending(const std::optional<std::string>& slot,
                                    std::string_view account, std::string_view subject,
                                    std::string_view draft,
                                    const std::optional<std::string>& invite);
  // The sending row goes; with a slot that holds no row meanwhile, it is the slot's written row
  // again.
  Status sending_failed(std::int64_t id, const std::optional<std::string>& slot);
  // The sending row is a written one again, without a slot: its words belong to no composer.
  Status sending_to_written(std::int64_t id);
  Status drop_kept(std::int64_t id);
  // Every row gives up its slot, and all are answered oldest first: called once as the service
  // opens, they are what an earlier run left.
  Result<std::vector<KeptMessage>> take_left_kept();
  // One row; none when it is gone.
  Result<std::optional<KeptMessage>> kept(std::int64_t id);

  // ---- Sign-in renewals in flight ----
  // An account's mark stands from the moment its token request is sent until its answer has
  // been handled: one still there when a run opens the file was in flight as an earlier run
  // ended, and its provider may have given a new token that run never kept.
  Status mark_renewal(std::string_view account);
  Status clear_renewal(std::string_view account);
  // The marked accounts, in id order.
  Result<std::vector<std::string>> marked_renewals();

  // ---- Snoozes and invitations ----
  // Keyed by the summary's Message-ID, else its identifier; no time clears it.
  Status snooze(const Summary& summary, std::optional<std::int64_t> until);
  Status put_invite(std::string_view account, std::int64_t folder, std::uint32_t uid,
                    std::string_view ical);
  // Invitations of stored messages outside trash and junk folders.
  Result<std::vector<InviteRow>> invites();

 private:
  explicit Store(std::unique_ptr<sql::Db> db);
  static Result<FolderRow> folder_row(const sql::Stmt& row);
  static Result<Summary> summary_row(const sql::Stmt& row);

  std::unique_ptr<sql::Db> db_;
};

}  // namespace orlix_mail::store
