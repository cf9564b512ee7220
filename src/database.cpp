#include "database.h"

#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

namespace crateward {

namespace {

constexpr const char* kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS version_info (version INTEGER NOT NULL);";
constexpr const char* kCountVersionRows = "SELECT COUNT(*) FROM version_info;";
constexpr const char* kInsertVersion = "INSERT INTO version_info (version) VALUES (?);";
constexpr const char* kSelectVersion = "SELECT version FROM version_info;";
constexpr const char* kUpdateVersion = "UPDATE version_info SET version = ?;";
constexpr const char* kCreateObjectsTable =
    "CREATE TABLE IF NOT EXISTS objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL);";

constexpr const char* kInsertObject = "INSERT INTO objects (label_tag, hash, metadata) VALUES (?, ?, ?);";
constexpr const char* kDeleteObject = "DELETE FROM objects WHERE label_tag = ?;";
constexpr const char* kSelectObject = "SELECT hash, metadata FROM objects WHERE label_tag = ?;";
constexpr const char* kUpdateObject = "UPDATE objects SET hash = ?, metadata = ? WHERE label_tag = ?;";
constexpr const char* kSelectAllObjects = "SELECT label_tag, hash, metadata FROM objects;";
constexpr const char* kPingObjects = "SELECT 1 FROM objects LIMIT 1;";
constexpr const char* kReplaceObject =
    "INSERT OR REPLACE INTO objects (label_tag, hash, metadata) VALUES (?, ?, ?);";

constexpr int kCurrentVersion = 1;

constexpr const char* kNotThreadSafe = "SQLite library is not thread-safe; rebuild it with THREADSAFE=1";
constexpr const char* kCannotOpen = "Cannot open database: ";
constexpr const char* kVersionTableFailed = "Failed to create version table";
constexpr const char* kGetVersionFailed = "Failed to get database version";
constexpr const char* kMigrateFailed = "Failed to migrate database";
constexpr const char* kSetVersionFailed = "Failed to update database version";
constexpr const char* kCreateTableFailed = "Failed to create table: ";

// One prepared statement, finalized when it goes out of scope, also when the
// JSON library throws between prepare and step. Text bound through
// bind_owned_text lives here until after the finalize.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) stmt = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt); }

  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt != nullptr; }

  // The caller's string must outlive this statement.
  void bind_text(int index, const std::string& text) {
    sqlite3_bind_text(stmt, index, text.c_str(), -1, SQLITE_STATIC);
  }
  void bind_owned_text(int index, std::string text) {
    bind_text(index, owned.emplace_back(std::move(text)));
  }
  void bind_int(int index, int value) { sqlite3_bind_int(stmt, index, value); }

  int step() { return sqlite3_step(stmt); }

  int column_int(int column) { return sqlite3_column_int(stmt, column); }
  // A NULL column reads as the empty text.
  std::string column_text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }

 private:
  sqlite3_stmt* stmt = nullptr;
  std::list<std::string> owned;  // a list, so bound pointers never move
};

// Compact, members in key order, raw UTF-8; invalid UTF-8 throws.
std::string metadata_text(const nlohmann::json& metadata) {
  return metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool run_write(Statement& stmt) { return stmt.step() == SQLITE_DONE; }

// Runs `sql` without a row callback; on failure `error` holds the library's
// text, which has already been released.
bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (message) {
    error = message;
    sqlite3_free(message);
  }
  return rc == SQLITE_OK;
}

// The store path is always a plain file name. A library built with URI file
// names on reads a name beginning with "file:" as a URI; the setting can only
// be changed before the library initializes, so do it before the first open.
void use_plain_file_names() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    sqlite3_initialize();
  });
}

}  // namespace

Database::Database(const std::filesystem::path& path) : db_path(path) {
  // The one connection is shared by all workers and relies on the library's
  // own locking.
  // Only the serialized mode (1) locks a shared connection for each call.
  if (sqlite3_threadsafe() != 1) throw std::runtime_error(kNotThreadSafe);
  use_plain_file_names();

  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    const std::string message = std::string(kCannotOpen) + sqlite3_errmsg(db);
    sqlite3_close(db);
    db = nullptr;
    throw std::runtime_error(message);
  }
  try {
    if (!createVersionTable()) throw std::runtime_error(kVersionTableFailed);
    int version = 0;
    if (!getVersion(version)) throw std::runtime_error(kGetVersionFailed);
    if (version != kCurrentVersion) {
      if (!migrate(version, kCurrentVersion)) throw std::runtime_error(kMigrateFailed);
      if (!setVersion(kCurrentVersion)) throw std::runtime_error(kSetVersionFailed);
    }
    createObjectsTable();
  } catch (...) {
    sqlite3_close(db);
    db = nullptr;
    throw;
  }
}

Database::~Database() {
  if (db) sqlite3_close(db);
}

bool Database::createVersionTable() {
  std::string error;
  if (!exec(db, kCreateVersionTable, error)) return false;

  bool empty = false;
  {
    Statement count(db, kCountVersionRows);
    if (!count) return false;
    empty = count.step() == SQLITE_ROW && count.column_int(0) == 0;
  }
  if (!empty) return true;

  Statement seed(db, kInsertVersion);
  if (!seed) return false;
  seed.bind_int(1, kCurrentVersion);
  return run_write(seed);
}

bool Database::getVersion(int& version) {
  Statement stmt(db, kSelectVersion);
  if (!stmt || stmt.step() != SQLITE_ROW) return false;
  version = stmt.column_int(0);
  return true;
}

bool Database::setVersion(int version) {
  Statement stmt(db, kUpdateVersion);
  if (!stmt) return false;
  stmt.bind_int(1, version);
  return run_write(stmt);
}

bool Database::migrate(int /*from_version*/, int /*to_version*/) { return true; }

void Database::createObjectsTable() {
  std::string error;
  if (!exec(db, kCreateObjectsTable, error)) throw std::runtime_error(kCreateTableFailed + error);
}

bool Database::insert(const dbEntry& entry) {
  Statement stmt(db, kInsertObject);
  if (!stmt) return false;
  stmt.bind_text(1, entry.label_tag);
  stmt.bind_text(2, entry.hash);
  stmt.bind_owned_text(3, metadata_text(entry.metadata));
  return run_write(stmt);
}

bool Database::remove(const std::string& label_tag) {
  Statement stmt(db, kDeleteObject);
  if (!stmt) return false;
  stmt.bind_text(1, label_tag);
  return run_write(stmt);
}

bool Database::get(const std::string& label_tag, dbEntry& entry) {
  Statement stmt(db, kSelectObject);
  if (!stmt) return false;
  stmt.bind_text(1, label_tag);
  if (stmt.step() != SQLITE_ROW) return false;
  entry.label_tag = label_tag;
  entry.hash = stmt.column_text(0);
  entry.metadata = nlohmann::json::parse(stmt.column_text(1));
  return true;
}

bool Database::update(const std::string& label_tag, const dbEntry& entry) {
  Statement stmt(db, kUpdateObject);
  if (!stmt) return false;
  stmt.bind_text(1, entry.hash);
  stmt.bind_owned_text(2, metadata_text(entry.metadata));
  stmt.bind_text(3, label_tag);
  return run_write(stmt);
}

bool Database::list(std::vector<dbEntry>& entries) {
  Statement stmt(db, kSelectAllObjects);
  if (!stmt) return false;
  entries.clear();
  while (stmt.step() == SQLITE_ROW) {
    dbEntry entry;
    entry.label_tag = stmt.column_text(0);
    entry.hash = stmt.column_text(1);
    entry.metadata = nlohmann::json::parse(stmt.column_text(2));
    entries.push_back(std::move(entry));
  }
  return true;
}

bool Database::update_or_insert(const dbEntry& entry) {
  Statement stmt(db, kReplaceObject);
  if (!stmt) return false;
  stmt.bind_text(1, entry.label_tag);
  stmt.bind_text(2, entry.hash);
  stmt.bind_owned_text(3, metadata_text(entry.metadata));
  return run_write(stmt);
}

bool Database::ping() {
  Statement stmt(db, kPingObjects);
  if (!stmt) return false;
  const int rc = stmt.step();
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

}  // namespace crateward
