#include "sql.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <fmt/format.h>

namespace orlix_mail::sql {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "a text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// A write that found no room says so for the user, naming the folder that holds the file:
// every store error reaches the user through the service's sentences.
std::string error_of(sqlite3* db) {
  if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) {
    const char* file = sqlite3_db_filename(db, "main");
    const std::string folder =
        file != nullptr && *file != '\0' ? std::filesystem::path(file).parent_path().string() : "";
    return fmt::format(
        "There is no room left on the disk that holds your mail ({}). Free some space; nothing "
        "was lost.",
        folder);
  }
  return sqlite3_errmsg(db);
}

}  // namespace

void Db::Close::operator()(sqlite3* db) const {
  sqlite3_close_v2(db);
}

Result<Db> Db::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return fail("the database path holds a NUL character");
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return fail(sqlite3_errstr(rc));
    return fail(db.error());
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

Status Db::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string e = (rc & 0xff) == SQLITE_FULL ? error_of(db_.get())
                  : message != nullptr       ? message
                                             : sqlite3_errstr(rc);
  sqlite3_free(message);
  return fail(std::move(e));
}

Db::Cache::~Cache() {
  for (auto& [text, e] : entries) sqlite3_finalize(e.stmt);
}

Result<Stmt> Db::prepare(std::string_view sql) {
  const std::string key(sql);
  const auto found = cache_->entries.find(key);
  if (found != cache_->entries.end() && !found->second.in_use) {
    found->second.in_use = true;
    return Stmt(db_.get(), found->second.stmt, &found->second.in_use);
  }
  // A text already in use (a statement run inside another's loop) gets one of its own.
  const bool keep = found == cache_->entries.end() && cache_->entries.size() < kCacheLimit;
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    keep ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  if (rc != SQLITE_OK) {
    std::string e = error();
    sqlite3_finalize(raw);
    return fail(std::move(e));
  }
  if (raw == nullptr) return fail("the statement is empty");
  if (!keep) return Stmt(db_.get(), raw);
  auto& entry = cache_->entries[key];
  entry.stmt = raw;
  entry.in_use = true;
  return Stmt(db_.get(), raw, &entry.in_use);
}

void Db::check_commits(std::function<bool()> allow) {
  if (!allow) {
    sqlite3_commit_hook(db_.get(), nullptr, nullptr);
    allow_commit_.reset();
    return;
  }
  allow_commit_ = std::make_unique<std::function<bool()>>(std::move(allow));
  // A non-zero answer turns the commit into a rollback, and the write fails with
  // SQLITE_CONSTRAINT_COMMITHOOK.
  sqlite3_commit_hook(
      db_.get(), [](void* f) { return (*static_cast<std::function<bool()>*>(f))() ? 0 : 1; },
      allow_commit_.get());
}

std::int64_t Db::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}
std::int64_t Db::changes() const {
  return sqlite3_changes64(db_.get());
}
std::string Db::error() const {
  return error_of(db_.get());
}

void Stmt::Finalize::operator()(sqlite3_stmt* s) const {
  if (in_use == nullptr) {
    sqlite3_finalize(s);
    return;
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  *in_use = false;
}

std::string Stmt::error() const {
  return error_of(db_);
}

Status Stmt::bound(int rc) const {
  if (rc == SQLITE_OK) return {};
  return fail(error());
}

Status Stmt::bind(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(stmt_.get(), index, value));
}

Status Stmt::bind(int index, std::string_view text) {
  // A non-null pointer even for the empty text, which would otherwise bind NULL.
  return bound(sqlite3_bind_text64(stmt_.get(), index, text.empty() ? "" : text.data(), text.size(),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Status Stmt::bind_blob(int index, std::string_view bytes) {
  return bound(sqlite3_bind_blob64(stmt_.get(), index, bytes.empty() ? "" : bytes.data(),
                                   bytes.size(), SQLITE_TRANSIENT));
}

Status Stmt::bind_null(int index) {
  return bound(sqlite3_bind_null(stmt_.get(), index));
}

Result<bool> Stmt::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error());
}

Status Stmt::run() {
  for (;;) {
    ORLIX_TRY_ASSIGN(const bool row, step());
    if (!row) return {};
  }
}

Status Stmt::reset() {
  // The error of a failed step is answered by that step; reset only rewinds.
  sqlite3_reset(stmt_.get());
  return bound(sqlite3_clear_bindings(stmt_.get()));
}

int Stmt::column_count() const {
  return sqlite3_column_count(stmt_.get());
}

// Each read asks SQLite for the column once and then questions the value itself: the column
// functions would look the column up again for its type, its text and its length. The value is
// SQLite's unprotected kind, which is safe here because a Db is used by one thread at a time:
// the connection's mutex, all that the column functions add, guards nothing more.
sqlite3_value* Stmt::value_at(int column) const {
  if (column < 0 || column >= column_count()) return nullptr;
  return sqlite3_column_value(stmt_.get(), column);
}

sqlite3_value* Stmt::value_of_type(int column, int type) const {
  sqlite3_value* v = value_at(column);
  return v != nullptr && sqlite3_value_type(v) == type ? v : nullptr;
}

std::string Stmt::type_error(int column, const char* what) const {
  sqlite3_value* v = value_at(column);
  if (v == nullptr) return fmt::format("column index {} is out of range", column);
  return fmt::format("column {} holds {} where {} belongs", column,
                     type_name(sqlite3_value_type(v)), what);
}

namespace {

std::string_view text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  if (p == nullptr) return std::string_view();
  return std::string_view(p, static_cast<std::size_t>(n));
}

bool is_null(sqlite3_value* v) {
  return v != nullptr && sqlite3_value_type(v) == SQLITE_NULL;
}

}  // namespace

Result<std::int64_t> Stmt::integer(int column) const {
  sqlite3_value* const v = value_of_type(column, SQLITE_INTEGER);
  if (v == nullptr) return fail(type_error(column, "an integer"));
  return static_cast<std::int64_t>(sqlite3_value_int64(v));
}

Result<std::optional<std::int64_t>> Stmt::opt_integer(int column) const {
  if (is_null(value_at(column))) return std::optional<std::int64_t>();
  ORLIX_TRY_ASSIGN(const auto v, integer(column));
  return std::optional<std::int64_t>(v);
}

Result<bool> Stmt::boolean(int column) const {
  sqlite3_value* const v = value_of_type(column, SQLITE_INTEGER);
  if (v == nullptr) return fail(type_error(column, "an integer"));
  return sqlite3_value_int64(v) != 0;
}

Result<std::string_view> Stmt::text_view(int column) const {
  sqlite3_value* const v = value_of_type(column, SQLITE_TEXT);
  if (v == nullptr) return fail(type_error(column, "a text"));
  return text_of(v);
}

Result<std::string> Stmt::text(int column) const {
  sqlite3_value* const v = value_of_type(column, SQLITE_TEXT);
  if (v == nullptr) return fail(type_error(column, "a text"));
  return std::string(text_of(v));
}

Result<std::optional<std::string>> Stmt::opt_text(int column) const {
  if (is_null(value_at(column))) return std::optional<std::string>();
  sqlite3_value* const v = value_of_type(column, SQLITE_TEXT);
  if (v == nullptr) return fail(type_error(column, "a text"));
  return std::optional<std::string>(std::string(text_of(v)));
}

Result<std::optional<std::string_view>> Stmt::opt_text_view(int column) const {
  if (is_null(value_at(column))) return std::optional<std::string_view>();
  ORLIX_TRY_ASSIGN(const auto text, text_view(column));
  return std::optional<std::string_view>(text);
}

Result<std::optional<std::string>> Stmt::opt_blob(int column) const {
  if (is_null(value_at(column))) return std::optional<std::string>();
  sqlite3_value* const v = value_of_type(column, SQLITE_BLOB);
  if (v == nullptr) return fail(type_error(column, "a blob"));
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  const int n = sqlite3_value_bytes(v);
  if (p == nullptr || n <= 0) return std::optional<std::string>(std::string());
  return std::optional<std::string>(std::string(p, static_cast<std::size_t>(n)));
}

Result<Tx> Tx::begin(Db& db) {
  ORLIX_TRY(db.exec("SAVEPOINT tx"));
  return Tx(&db);
}

Tx::~Tx() {
  if (db_ == nullptr) return;
  // Nothing to report to: a failed rollback leaves SQLite to undo it when the connection goes.
  (void)db_->exec("ROLLBACK TO tx; RELEASE tx");
}

Status Tx::commit() {
  Db* db = db_;
  if (db == nullptr) return fail("the transaction is already finished");
  auto st = db->exec("RELEASE tx");
  if (st) db_ = nullptr;  // on failure the destructor rolls back
  return st;
}

}  // namespace orlix_mail::sql
