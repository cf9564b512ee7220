// A prepared SQLite statement that finalizes itself, for the index and its
// read-only reader alike.
#pragma once

#include <sqlite3.h>

#include <string>

namespace crateward {

class SqliteStatement {
 public:
  // Invalid (false) when `sql` cannot be prepared; sqlite3_errmsg says why.
  SqliteStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) stmt = nullptr;
  }
  ~SqliteStatement() { sqlite3_finalize(stmt); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  explicit operator bool() const { return stmt != nullptr; }
  void bind_int(int index, int value) { sqlite3_bind_int(stmt, index, value); }
  int step() { return sqlite3_step(stmt); }
  int column_int(int column) { return sqlite3_column_int(stmt, column); }
  // A NULL column reads as the empty text; bytes after a NUL are kept.
  std::string text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)) : std::string();
  }
  sqlite3_stmt* get() const { return stmt; }

 private:
  sqlite3_stmt* stmt = nullptr;
};

}  // namespace crateward
