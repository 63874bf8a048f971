// What the store keeps so that no ending loses it, read from the file on a connection of the
// test's own: the kept_message rows (what is written and what is being sent) as
// "{state}:{slot, or - once left}:{subject}", oldest first, and the renewals marked in flight.
// The suite links SQLite.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orlix_test {

// The rows a query answers, each row's columns joined by ":", or why it could not be read.
// `data_folder` holds the store's file, or is the XDG data folder whose one subfolder does.
inline std::vector<std::string> store_rows(const std::filesystem::path& data_folder,
                                           const char* query) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  std::filesystem::path found = data_folder / "mail.sqlite3";
  std::error_code ec;
  if (!std::filesystem::exists(found, ec)) {
    for (const auto& e : std::filesystem::directory_iterator(data_folder, ec))
      if (std::filesystem::exists(e.path() / "mail.sqlite3", ec)) found = e.path() / "mail.sqlite3";
  }
  const std::string file = found.string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open " + file};
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &st, nullptr) != SQLITE_OK) {
    out.push_back(std::string("cannot read: ") + sqlite3_errmsg(db));
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += ":";
        row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
      out.push_back(row);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

inline std::vector<std::string> kept_rows(const std::filesystem::path& data_folder) {
  return store_rows(data_folder,
                    "SELECT state, COALESCE(slot, '-'), subject FROM kept_message ORDER BY id");
}

// The accounts whose sign-in renewal is marked in flight.
inline std::vector<std::string> renewal_marks(const std::filesystem::path& data_folder) {
  return store_rows(data_folder, "SELECT account FROM renewal ORDER BY account");
}

}  // namespace orlix_test
