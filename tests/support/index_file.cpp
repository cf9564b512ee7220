/*
 * Changes and reads SQLite index files directly, through short-lived connections or, for damage,
 * through plain file writes. The functions that run SQL text or prepare a file throw on failure,
 * while those that work on rows through prepared statements report it in their result. The latter
 * share a small connection class and a bind helper, and expect an `objects` table to exist
 * already.
 */
#include "index_file.h"

#include <fstream>
#include <mutex>
#include <stdexcept>

#include <sqlite3.h>

namespace crateward::testing {

namespace fs = std::filesystem;

void run_index_sql(const fs::path& index, const std::string& sql) {
  // Configured as the service configures the library (plain file names),
  // before its first open in this process.
  static std::once_flag once;
  // sqlite3_config is refused once the library is initialized, so it has to come first, and only
  // once per process. With URI handling off, a name starting with "file:" is an ordinary file
  // name.
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    sqlite3_initialize();
  });
  sqlite3* db = nullptr;
  std::string error;
  // Even a failed open normally yields a handle, which holds the message and must be closed. The
  // text is copied into `error` before the handle and `message` are released, so the throw can
  // come last.
  if (sqlite3_open(index.c_str(), &db) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      error = message ? message : sqlite3_errmsg(db);
    }
    sqlite3_free(message);
  }
  sqlite3_close(db);
  if (!error.empty()) throw std::runtime_error("SQL on " + index.string() + ": " + error);
}

void damage_index_pages(const fs::path& index, int first, int count) {
  constexpr std::streamoff page_size = 4096;
  // Opening for both reading and writing keeps the other pages, where writing alone would truncate
  // the file; it also fails when the file is missing. Page 3 with a count of 1 covers bytes 8192
  // to 12287.
  std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((first - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(count * page_size), '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  if (!file) throw std::runtime_error("cannot damage " + index.string());
}

// The page size has to be set before the first table is created, as that fixes it. An existing
// index with these tables makes the SQL fail and throw.
void write_small_index(const fs::path& index) {
  run_index_sql(index,
                "PRAGMA page_size=4096;"
                "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (1);"
                "CREATE TABLE objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL);"
                "INSERT INTO objects VALUES ('a:b', '4952883123889572249', '{}');");
  // Callers that damage a page by number rely on this layout, so a different page count is an
  // error here.
  if (fs::file_size(index) != 4 * 4096) throw std::runtime_error("unexpected page layout in " + index.string());
}

namespace {

// One connection, closed when it goes out of scope.
class Connection {
 public:
  // A failed open leaves `db` null: exec() then returns false, get() returns null, and closing
  // null does nothing.
  explicit Connection(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
    }
  }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* get() const { return db; }
  bool exec(const char* sql) { return db && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db = nullptr;
};

// Parameters count from 1. The explicit length keeps embedded NUL bytes, and SQLITE_TRANSIENT
// makes SQLite copy the text.
void bind(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

bool write_index_rows(const std::filesystem::path& index, const std::vector<IndexRow>& rows) {
  Connection db(index);
  if (!db.exec("BEGIN;")) return false;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO objects VALUES (?, ?, ?);", -1, &stmt, nullptr) != SQLITE_OK) {
    // Closing the connection on return rolls back the open transaction.
    return false;
  }
  bool ok = true;
  for (const auto& row : rows) {
    bind(stmt, 1, row.key);
    bind(stmt, 2, row.hash);
    bind(stmt, 3, row.metadata);
    // After the first failure no further row is executed. The reset is needed before the statement
    // can be bound again.
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  return db.exec(ok ? "COMMIT;" : "ROLLBACK;") && ok;
}

bool set_index_upload_time(const std::filesystem::path& index, const std::string& key, std::int64_t seconds) {
  Connection db(index);
  sqlite3_stmt* stmt = nullptr;
  if (!db.get() || sqlite3_prepare_v2(db.get(),
                                      "UPDATE objects SET metadata = json_set(metadata, '$.file_modification_time', ?) "
                                      "WHERE label_tag = ?;",
                                      -1, &stmt, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_int64(stmt, 1, seconds);
  bind(stmt, 2, key);
  // An unknown key also ends in SQLITE_DONE, but with 0 changes, and so gives false. json_set adds
  // the member when the document lacks it; malformed JSON makes the step fail.
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE && sqlite3_changes(db.get()) == 1;
  sqlite3_finalize(stmt);
  return ok;
}

// An empty list means either no rows or an index that could not be read. Byte order puts "B"
// before "a".
std::vector<std::string> index_keys_in_order(const std::filesystem::path& index) {
  std::vector<std::string> keys;
  Connection db(index);
  sqlite3_stmt* stmt = nullptr;
  if (!db.get() || sqlite3_prepare_v2(db.get(), "SELECT label_tag FROM objects ORDER BY label_tag COLLATE BINARY;",
                                      -1, &stmt, nullptr) != SQLITE_OK) {
    return keys;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    keys.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return keys;
}

}  // namespace crateward::testing
