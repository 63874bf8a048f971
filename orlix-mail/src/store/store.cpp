// Opening the store, accounts, folders, views and settings.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include "detail.hpp"
#include "orlix_base/ascii.hpp"
#include "orlix_mail/record.hpp"
#include "orlix_mail/store.hpp"
#include "sql.hpp"

namespace orlix_mail::store {

namespace ascii = orlix_base::ascii;

using detail::run;
using detail::statement;

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS account (
  id TEXT PRIMARY KEY,
  config TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folder (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT DEFAULT NULL,
  uidvalidity INTEGER DEFAULT NULL,
  uidnext INTEGER DEFAULT NULL,
  UNIQUE(account, path)
);
CREATE TABLE IF NOT EXISTS message (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  message_id TEXT DEFAULT NULL,
  from_json TEXT NOT NULL,
  to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL,
  subject TEXT NOT NULL,
  preview TEXT NOT NULL,
  date INTEGER NOT NULL,
  seen INTEGER NOT NULL,
  flagged INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  draft INTEGER NOT NULL,
  list INTEGER NOT NULL,
  attachments INTEGER NOT NULL,
  labels TEXT NOT NULL,
  size INTEGER NOT NULL,
  raw BLOB DEFAULT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE INDEX IF NOT EXISTS message_by_date ON message(account, date);
CREATE TABLE IF NOT EXISTS setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS view (
  id TEXT PRIMARY KEY,
  body TEXT NOT NULL,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_flags (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  before TEXT NOT NULL,
  after TEXT NOT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS pending_move (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  dest TEXT NOT NULL,
  sending INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS invite (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  account TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS snooze (
  account TEXT NOT NULL,
  key TEXT NOT NULL,
  until INTEGER NOT NULL,
  PRIMARY KEY(account, key)
);
CREATE TABLE IF NOT EXISTS pending_sent (
  id INTEGER PRIMARY KEY,
  account TEXT NOT NULL,
  message_id TEXT NOT NULL,
  bytes BLOB NOT NULL,
  begun INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS kept_message (
  id INTEGER PRIMARY KEY,
  slot TEXT DEFAULT NULL UNIQUE,
  account TEXT NOT NULL,
  state TEXT NOT NULL,
  subject TEXT NOT NULL,
  draft TEXT NOT NULL,
  invite TEXT DEFAULT NULL,
  message_id TEXT DEFAULT NULL
);
CREATE TABLE IF NOT EXISTS renewal (
  account TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS thunderbird_number (
  folder INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  number INTEGER NOT NULL,
  session INTEGER DEFAULT NULL,
  PRIMARY KEY(folder, uid)
);
CREATE TABLE IF NOT EXISTS thunderbird_folder (
  folder INTEGER PRIMARY KEY,
  top INTEGER NOT NULL
);
)sql";

// Columns a table gained after it was first laid out: a file whose table lacks one gets it, with
// its default, in the commit that creates what the file lacks. Builds without a column read and
// write the file as before, since every statement names its columns.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"kept_message", "message_id", "TEXT DEFAULT NULL"},
};

// Added at every open, so files made before them get them too; they change no table and
// builds without them read and write the file as before. The list walks the newest messages
// of all accounts along message_newest; the counts read message_by_folder alone.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS message_newest ON message(date);
CREATE INDEX IF NOT EXISTS message_by_folder ON message(account, folder, seen);
)sql";

constexpr std::string_view kFolderColumns =
    "SELECT id, account, path, name, role, uidvalidity, uidnext FROM folder ";

constexpr std::string_view kNoRow = "query returned no rows";

// SQLite in Debian is built to read "file:" names as URIs whatever the open flags say, and a
// URI's query could change how the file is opened ("mode", "vfs", "immutable"). A relative
// name that looks like one is given a "./" so it stays a plain file name.
std::string plain_file_name(const std::string& path) {
  if (ascii::iequals(std::string_view(path).substr(0, 5), "file:")) return "./" + path;
  return path;
}

template <class... A>
Result<std::optional<std::int64_t>> one_integer(sql::Db& db, std::string_view text,
                                                const A&... args) {
  ORLIX_TRY_ASSIGN(auto st, statement(db, text, args...));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<std::int64_t>();
  ORLIX_TRY_ASSIGN(const auto v, st.integer(0));
  return std::optional<std::int64_t>(v);
}

}  // namespace

Store::Store(std::unique_ptr<sql::Db> db) : db_(std::move(db)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

namespace {

// The file is made 0600 before SQLite sees it, whatever the umask: SQLite gives its -wal and
// -shm files the main file's mode.
Status create_private(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return ok();
    return fail("Could not create " + file + ": " + std::strerror(errno));
  }
  const int changed = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (changed != 0) return fail("Could not create " + file + ": " + std::strerror(err));
  return ok();
}

}  // namespace

std::string newer_file_sentence(const std::string& path) {
  return "This mail file was written by a newer version of OrlixMail (" + path +
         "). Use that version, or move the file away to start again; your mail stays on the "
         "server.";
}

Result<Store> Store::open(const std::string& path) {
  // SQLite refuses such a name, but the file would already be made under its part before the
  // NUL.
  if (path.find('\0') != std::string::npos) return fail("the database path holds a NUL character");
  ORLIX_TRY(create_private(plain_file_name(path)));
  // No mutex inside SQLite: the service serialises every use of the connection.
  ORLIX_TRY_ASSIGN(auto db,
                   sql::Db::open(plain_file_name(path),
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  // Read before anything is written: a file a later version laid out is left exactly as it is.
  ORLIX_TRY_ASSIGN(const auto version, one_integer(db, "PRAGMA user_version"));
  const std::int64_t found = version.value_or(0);
  if (found > kSchemaVersion) {
    // Closing would move the WAL's commits into the file: leave both as the later version left
    // them.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return fail(newer_file_sentence(path));
  }
  ORLIX_TRY(db.exec("PRAGMA journal_mode = WAL"));
  // With WAL this loses no committed state on a crash, only the last commits on a power cut,
  // and it spares every single-statement commit a sync to disk.
  ORLIX_TRY(db.exec("PRAGMA synchronous = NORMAL"));
  ORLIX_TRY(db.exec("PRAGMA foreign_keys = ON"));
  // Pages are read in place from the OS page cache instead of copied into memory of SQLite's
  // own: a fresh process's first list faults in far fewer new pages. Changes no durability.
  ORLIX_TRY(db.exec("PRAGMA mmap_size = 268435456"));
  {
    // What an older file lacks is created, and its version written with it, in one commit.
    ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(db));
    ORLIX_TRY(db.exec(kSchema));
    for (const auto& added : kAddedColumns) {
      ORLIX_TRY_ASSIGN(const auto has,
                       one_integer(db, "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2",
                                   added.table, added.column));
      if (has.value_or(0) == 0)
        ORLIX_TRY(db.exec("ALTER TABLE " + std::string(added.table) + " ADD COLUMN " +
                          std::string(added.column) + " " + std::string(added.definition)));
    }
    if (found < kSchemaVersion)
      ORLIX_TRY(db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion)));
    ORLIX_TRY(tx.commit());
  }
  ORLIX_TRY(db.exec(kIndexes));
  ORLIX_TRY(db.exec("UPDATE pending_move SET sending = 2 WHERE sending = 1"));
  return Store(std::make_unique<sql::Db>(std::move(db)));
}

Status Store::transaction(const std::function<Status(Store&)>& write) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  ORLIX_TRY(write(*this));
  return tx.commit();
}

void Store::check_writes_for_test(std::function<bool()> allow) {
  db_->check_commits(std::move(allow));
}

// ---- Accounts ----

Status Store::put_account(std::string_view id, const AccountConfig& config) {
  const std::string text = stored_config_json(config);
  ORLIX_TRY_ASSIGN(const auto position,
                   one_integer(*db_, "SELECT COALESCE(MAX(position), 0) + 1 FROM account"));
  return run(*db_,
             "INSERT INTO account (id, config, position) VALUES (?1, ?2, ?3) "
             "ON CONFLICT(id) DO UPDATE SET config = excluded.config",
             id, text, position.value_or(1));
}

namespace {

// A stored row as an account; none when its configuration cannot be read.
std::optional<StoredAccount> stored_account(std::string id, const std::string& config) {
  auto read = account_config_from_text(config);
  if (!read) return std::nullopt;
  return StoredAccount{std::move(id), std::move(*read)};
}

}  // namespace

Result<std::vector<StoredAccount>> Store::accounts() {
  ORLIX_TRY_ASSIGN(auto st, db_->prepare("SELECT id, config FROM account ORDER BY position, id"));
  std::vector<StoredAccount> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(auto id, st.text(0));
    ORLIX_TRY_ASSIGN(const auto config, st.text(1));
    if (auto a = stored_account(std::move(id), config)) out.push_back(std::move(*a));
  }
  return out;
}

Result<std::optional<StoredAccount>> Store::account(std::string_view id) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, "SELECT config FROM account WHERE id = ?1", id));
  ORLIX_TRY_ASSIGN(const bool row, st.step());
  if (!row) return std::optional<StoredAccount>();
  ORLIX_TRY_ASSIGN(const auto config, st.text(0));
  return stored_account(std::string(id), config);
}

Status Store::delete_account(std::string_view id) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  for (const char* text :
       {"DELETE FROM pending_flags WHERE account = ?1",
        "DELETE FROM pending_move WHERE account = ?1", "DELETE FROM invite WHERE account = ?1",
        "DELETE FROM thunderbird_number WHERE folder IN (SELECT id FROM folder WHERE account = ?1)",
        "DELETE FROM thunderbird_folder WHERE folder IN (SELECT id FROM folder WHERE account = ?1)",
        "DELETE FROM message WHERE account = ?1", "DELETE FROM folder WHERE account = ?1",
        "DELETE FROM snooze WHERE account = ?1", "DELETE FROM pending_sent WHERE account = ?1",
        "DELETE FROM kept_message WHERE account = ?1", "DELETE FROM renewal WHERE account = ?1",
        "DELETE FROM account WHERE id = ?1"})
    ORLIX_TRY(run(*db_, text, id));
  return tx.commit();
}

// ---- Folders ----

Result<FolderRow> Store::folder_row(const sql::Stmt& row) {
  FolderRow f;
  ORLIX_TRY_ASSIGN(f.id, row.integer(0));
  ORLIX_TRY_ASSIGN(f.account, row.text(1));
  ORLIX_TRY_ASSIGN(f.path, row.text(2));
  ORLIX_TRY_ASSIGN(f.name, row.text(3));
  ORLIX_TRY_ASSIGN(f.role, row.opt_text(4));
  ORLIX_TRY_ASSIGN(const auto uidvalidity, row.opt_integer(5));
  ORLIX_TRY_ASSIGN(const auto uidnext, row.opt_integer(6));
  if (uidvalidity) f.uidvalidity = detail::low32(*uidvalidity);
  if (uidnext) f.uidnext = detail::low32(*uidnext);
  return f;
}

namespace {

template <class... A>
Result<std::vector<FolderRow>> folder_rows(sql::Db& db, std::string_view where,
                                           Result<FolderRow> (*reader)(const sql::Stmt&),
                                           const A&... args) {
  std::string text(kFolderColumns);
  text += where;
  ORLIX_TRY_ASSIGN(auto st, statement(db, text, args...));
  return detail::read_rows(st, reader);
}

std::optional<FolderRow> first(std::vector<FolderRow>&& rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace

Result<std::int64_t> Store::put_folder(std::string_view account, std::string_view path,
                                       std::string_view name,
                                       const std::optional<std::string>& role) {
  ORLIX_TRY(
      run(*db_,
          "INSERT INTO folder (account, path, name, role) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(account, path) DO UPDATE SET name = excluded.name, role = excluded.role",
          account, path, name, role));
  // Looked up rather than last_insert_rowid, which an update of an existing row leaves stale.
  ORLIX_TRY_ASSIGN(
      const auto id,
      one_integer(*db_, "SELECT id FROM folder WHERE account = ?1 AND path = ?2", account, path));
  if (!id) return fail(std::string(kNoRow));
  return *id;
}

Result<std::optional<FolderRow>> Store::folder(std::int64_t id) {
  ORLIX_TRY_ASSIGN(auto rows, folder_rows(*db_, "WHERE id = ?1", &Store::folder_row, id));
  return first(std::move(rows));
}

Result<std::optional<FolderRow>> Store::folder_by_path(std::string_view account,
                                                       std::string_view path) {
  ORLIX_TRY_ASSIGN(auto rows, folder_rows(*db_, "WHERE account = ?1 AND path = ?2",
                                          &Store::folder_row, account, path));
  return first(std::move(rows));
}

Result<std::vector<FolderRow>> Store::folders(std::string_view account) {
  return folder_rows(*db_, "WHERE account = ?1 ORDER BY path", &Store::folder_row, account);
}

Result<std::optional<FolderRow>> Store::folder_by_role(std::string_view account,
                                                       std::string_view role) {
  ORLIX_TRY_ASSIGN(auto rows,
                   folder_rows(*db_, "WHERE account = ?1 AND role = ?2 ORDER BY path LIMIT 1",
                               &Store::folder_row, account, role));
  return first(std::move(rows));
}

namespace {

// One folder gone from the account: its messages, queues and invitations, and the account's
// queued moves into it.
Status drop_folder_rows(sql::Db& db, std::string_view account, const FolderRow& f) {
  ORLIX_TRY(run(db, "DELETE FROM pending_move WHERE folder = ?1 OR (account = ?2 AND dest = ?3)",
                f.id, account, f.path));
  ORLIX_TRY(run(db, "DELETE FROM message WHERE folder = ?1", f.id));
  ORLIX_TRY(run(db, "DELETE FROM pending_flags WHERE folder = ?1", f.id));
  ORLIX_TRY(run(db, "DELETE FROM invite WHERE folder = ?1", f.id));
  ORLIX_TRY(run(db, "DELETE FROM thunderbird_number WHERE folder = ?1", f.id));
  ORLIX_TRY(run(db, "DELETE FROM thunderbird_folder WHERE folder = ?1", f.id));
  return run(db, "DELETE FROM folder WHERE id = ?1", f.id);
}

}  // namespace

Status Store::keep_folders(std::string_view account, const std::vector<std::int64_t>& keep) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  ORLIX_TRY_ASSIGN(const auto stored, folders(account));
  for (const auto& f : stored) {
    if (std::find(keep.begin(), keep.end(), f.id) != keep.end()) continue;
    ORLIX_TRY(drop_folder_rows(*db_, account, f));
  }
  return tx.commit();
}

Status Store::remove_folder(std::string_view account, std::int64_t id) {
  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  ORLIX_TRY_ASSIGN(const auto row, folder(id));
  if (row && row->account == account) ORLIX_TRY(drop_folder_rows(*db_, account, *row));
  return tx.commit();
}

Result<bool> Store::set_folder_state(std::int64_t id, std::optional<std::uint32_t> uidvalidity,
                                     std::optional<std::uint32_t> uidnext) {
  ORLIX_TRY_ASSIGN(auto st, statement(*db_, "SELECT uidvalidity FROM folder WHERE id = ?1", id));
  ORLIX_TRY_ASSIGN(const bool found, st.step());
  if (!found) return fail(std::string(kNoRow));
  ORLIX_TRY_ASSIGN(const auto stored, st.opt_integer(0));
  const bool reset = stored && uidvalidity && detail::low32(*stored) != *uidvalidity;

  ORLIX_TRY_ASSIGN(auto tx, sql::Tx::begin(*db_));
  if (reset) {
    ORLIX_TRY(keep_thunderbird_top(id));
    for (const char* text :
         {"DELETE FROM message WHERE folder = ?1", "DELETE FROM pending_flags WHERE folder = ?1",
          "DELETE FROM pending_move WHERE folder = ?1", "DELETE FROM invite WHERE folder = ?1",
          "DELETE FROM thunderbird_number WHERE folder = ?1"})
      ORLIX_TRY(run(*db_, text, id));
  }
  // A sync that reports no UIDVALIDITY keeps the stored one: clearing it would let the next
  // reported value pass unchecked and apply queued changes to whatever now holds those UIDs.
  ORLIX_TRY_ASSIGN(auto update,
                   statement(*db_,
                             "UPDATE folder SET uidvalidity = COALESCE(?2, uidvalidity), "
                             "uidnext = ?3 WHERE id = ?1",
                             id));
  if (uidvalidity)
    ORLIX_TRY(update.bind(2, static_cast<std::int64_t>(*uidvalidity)));
  else
    ORLIX_TRY(update.bind_null(2));
  if (uidnext)
    ORLIX_TRY(update.bind(3, static_cast<std::int64_t>(*uidnext)));
  else
    ORLIX_TRY(update.bind_null(3));
  ORLIX_TRY(update.run());
  ORLIX_TRY(tx.commit());
  return reset;
}

// ---- Views ----

Status Store::put_view(const View& view) {
  ORLIX_TRY_ASSIGN(const auto position,
                   one_integer(*db_, "SELECT COALESCE(MAX(position), 0) + 1 FROM view"));
  return run(*db_,
             "INSERT INTO view (id, body, position) VALUES (?1, ?2, ?3) "
             "ON CONFLICT(id) DO UPDATE SET body = excluded.body",
             view.id, to_json(view), position.value_or(1));
}

Result<std::vector<View>> Store::views() {
  ORLIX_TRY_ASSIGN(auto st, db_->prepare("SELECT body FROM view ORDER BY position, id"));
  std::vector<View> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    auto body = st.text(0);
    if (!body) continue;
    auto view = view_from_text(*body);
    if (view) out.push_back(std::move(*view));
  }
  return out;
}

Status Store::delete_view(std::string_view id) {
  return run(*db_, "DELETE FROM view WHERE id = ?1", id);
}

// ---- Settings ----

Status Store::set_setting(std::string_view key, const json::Value& value) {
  return run(*db_,
             "INSERT INTO setting (key, value) VALUES (?1, ?2) "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
             key, value.dump());
}

Result<std::map<std::string, json::Value>> Store::settings() {
  ORLIX_TRY_ASSIGN(
      auto st,
      db_->prepare("SELECT key, value FROM setting WHERE key NOT LIKE '\\_%' ESCAPE '\\'"));
  std::map<std::string, json::Value> out;
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, st.step());
    if (!row) break;
    ORLIX_TRY_ASSIGN(auto key, st.text(0));
    ORLIX_TRY_ASSIGN(const auto text, st.text(1));
    auto value = json::parse(text);
    out.insert_or_assign(std::move(key), value ? std::move(*value) : json::Value::null());
  }
  return out;
}

Result<bool> Store::marked(std::string_view key) {
  ORLIX_TRY_ASSIGN(const auto v,
                   one_integer(*db_, "SELECT EXISTS(SELECT 1 FROM setting WHERE key = ?1)", key));
  return v.value_or(0) != 0;
}

}  // namespace orlix_mail::store
