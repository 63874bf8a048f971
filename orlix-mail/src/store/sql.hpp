// A thin owner of SQLite connections and statements. Errors are SQLite's own text
// (sqlite3_errmsg), except for a column of the wrong type, which is ours: a NULL or a text
// where an integer belongs fails the read instead of reading as 0.
//
// Not thread-safe: a Db and its statements are used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orlix_mail/result.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace orlix_mail::sql {

class Stmt;

class Db {
 public:
  // sqlite3_open_v2 with these flags; a path holding a NUL character is refused.
  static Result<Db> open(const std::string& path, int flags);

  Db(Db&&) noexcept = default;
  Db& operator=(Db&&) noexcept = default;
  ~Db() = default;

  // One or more statements without parameters.
  Status exec(std::string_view sql);
  // A statement of this text kept from an earlier call, rewound, when one is free; else a new
  // one, kept for later calls while the cache has room. Preparing is a large part of a short
  // statement's cost.
  Result<Stmt> prepare(std::string_view sql);
  std::size_t cached() const { return cache_ ? cache_->entries.size() : 0; }
  // Asked before each write (a statement or transaction that changed the file) commits; false
  // rolls it back and fails it. None, the default, asks nothing. Only tests set one.
  void check_commits(std::function<bool()> allow);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  std::string error() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  // The connection's kept statements; finalised before the connection closes.
  struct Cache {
    struct Entry {
      sqlite3_stmt* stmt = nullptr;
      bool in_use = false;
    };
    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache();
    std::unordered_map<std::string, Entry> entries;
  };
  static constexpr std::size_t kCacheLimit = 128;

  explicit Db(sqlite3* db) : db_(db), cache_(std::make_unique<Cache>()) {}
  std::unique_ptr<sqlite3, Close> db_;
  std::unique_ptr<Cache> cache_;  // after db_: destroyed first
  // On the heap, so that SQLite's pointer to it outlives a move of the Db.
  std::unique_ptr<std::function<bool()>> allow_commit_;
};

class Stmt {
 public:
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;
  ~Stmt() = default;

  // Parameters are numbered from 1, as in "?1".
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::optional<std::string>& text);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // True with a row to read, false once the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();
  Status reset();

  int column_count() const;
  // Typed reads of the current row; the column must hold exactly that type.
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> opt_integer(int column) const;  // NULL -> none
  Result<bool> boolean(int column) const;                             // an integer, non-zero
  Result<std::string> text(int column) const;
  // The text in SQLite's own buffer, valid until the next step or reset: no copy.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string>> opt_text(int column) const;  // NULL -> none
  // NULL -> none; else as text_view.
  Result<std::optional<std::string_view>> opt_text_view(int column) const;
  Result<std::optional<std::string>> opt_blob(int column) const;  // NULL -> none

 private:
  friend class Db;
  // Finalises a statement of its own; gives a kept one back to the cache, rewound.
  struct Finalize {
    bool* in_use = nullptr;
    void operator()(sqlite3_stmt* s) const;
  };
  Stmt(sqlite3* db, sqlite3_stmt* s, bool* in_use = nullptr)
      : db_(db), stmt_(s, Finalize{in_use}) {}
  Status bound(int rc) const;
  std::string error() const;
  // The column's value in the current row, or none when there is no such column.
  sqlite3_value* value_at(int column) const;
  // The value when it holds this type, else none; type_error() then says why.
  sqlite3_value* value_of_type(int column, int type) const;
  std::string type_error(int column, const char* what) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

// A transaction (a savepoint, so that it may nest inside another). Rolled back when it goes
// without commit().
class Tx {
 public:
  static Result<Tx> begin(Db& db);
  Tx(Tx&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status commit();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace orlix_mail::sql
