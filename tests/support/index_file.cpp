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
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    sqlite3_initialize();
  });
  sqlite3* db = nullptr;
  std::string error;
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
  std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((first - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(count * page_size), '\x5a');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  if (!file) throw std::runtime_error("cannot damage " + index.string());
}

void write_small_index(const fs::path& index) {
  run_index_sql(index,
                "PRAGMA page_size=4096;"
                "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (1);"
                "CREATE TABLE objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL);"
                "INSERT INTO objects VALUES ('a:b', '4952883123889572249', '{}');");
  if (fs::file_size(index) != 4 * 4096) throw std::runtime_error("unexpected page layout in " + index.string());
}

}  // namespace crateward::testing
