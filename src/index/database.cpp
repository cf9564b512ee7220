#include "index/database.h"

#include <array>
#include <climits>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>

#include "index/sqlite_statement.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

constexpr const char* create_version_table =
    "CREATE TABLE IF NOT EXISTS version_info (version INTEGER NOT NULL);";
constexpr const char* count_version_rows = "SELECT COUNT(*) FROM version_info;";
constexpr const char* insert_version = "INSERT INTO version_info (version) VALUES (?);";
constexpr const char* select_version = "SELECT version FROM version_info;";
constexpr const char* update_version = "UPDATE version_info SET version = ?;";
constexpr const char* create_objects_table =
    "CREATE TABLE IF NOT EXISTS objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL);";
constexpr const char* use_wal_pragma = "PRAGMA journal_mode=WAL;";
constexpr const char* sync_every_commit = "PRAGMA synchronous=FULL;";

// The statements every connection keeps prepared for its whole life, by
// their place in statement_text.
enum StatementId {
  select_hash,
  select_object,
  listing_size,
  listing_rows,
  begin_read,
  begin_write,
  commit,
  rollback,
  insert_object,
  delete_object,
  update_object,
  replace_object,
  page_rows,
  statement_count
};

constexpr std::array<const char*, statement_count> statement_text = {
    "SELECT hash FROM objects WHERE label_tag = ?;",
    "SELECT hash, metadata FROM objects WHERE label_tag = ?;",
    // length() counts characters of a TEXT; of a BLOB it counts bytes.
    "SELECT IFNULL(SUM(IFNULL(length(CAST(label_tag AS BLOB)), 0) + IFNULL(length(CAST(hash AS BLOB)), 0) + 2), 0)"
    " FROM objects;",
    "SELECT label_tag, hash FROM objects ORDER BY label_tag;",
    "BEGIN;",
    "BEGIN IMMEDIATE;",
    "COMMIT;",
    "ROLLBACK;",
    "INSERT INTO objects (label_tag, hash, metadata) VALUES (?, ?, ?);",
    "DELETE FROM objects WHERE label_tag = ?;",
    "UPDATE objects SET hash = ?, metadata = ? WHERE label_tag = ?;",
    "INSERT OR REPLACE INTO objects (label_tag, hash, metadata) VALUES (?, ?, ?);",
    "SELECT label_tag, hash, metadata FROM objects WHERE label_tag > ? ORDER BY label_tag LIMIT ?;",
};

// Long enough for a short outside reader or writer (the sqlite3 shell, a
// backup) to finish.
constexpr int busy_timeout_ms = 5000;
constexpr int writer_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
// A reader never creates the file: one removed from under the service must
// not come back empty.
constexpr int reader_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

constexpr const char* not_thread_safe = "SQLite library is not thread-safe; rebuild it with THREADSAFE=1";
constexpr const char* cannot_open = "Cannot open database: ";
constexpr const char* version_table_failed = "Failed to create version table";
constexpr const char* get_version_failed = "Failed to get database version";
constexpr const char* migrate_failed = "Failed to migrate database";
constexpr const char* set_version_failed = "Failed to update database version";
constexpr const char* create_table_failed = "Failed to create table: ";
constexpr const char* wal_failed = "Failed to enable the write-ahead log: ";
constexpr const char* read_failed = "Index read failed: ";
constexpr const char* write_failed = "Index write failed: ";

// Runs `sql` without a row callback; on failure `error` holds the library's
// text, which has already been released.
bool exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  if (message) {
    error = message;
    sqlite3_free(message);
  } else if (rc != SQLITE_OK) {
    error = sqlite3_errmsg(db);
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

// The library answers a journal mode it cannot use with the mode it keeps,
// without an error.
bool use_wal(sqlite3* db, std::string& error) {
  SqliteStatement pragma(db, use_wal_pragma);
  if (!pragma || pragma.step() != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return false;
  }
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(pragma.get(), 0));
  if (mode && std::string(mode) == "wal") return true;
  error = std::string("the journal mode stayed ") + (mode ? mode : "unknown");
  return false;
}

// One use of a kept statement: binds texts with their full length (a NUL
// inside is part of the text), steps, and resets the statement when it goes
// out of scope, so that it holds no read open afterwards.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* stmt) : stmt(stmt) {}
  ~StatementUse() {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  explicit operator bool() const { return stmt != nullptr; }
  // The text must outlive this use.
  bool bind(int index, const std::string& text) {
    return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  }
  bool bind_int64(int index, std::int64_t value) { return sqlite3_bind_int64(stmt, index, value) == SQLITE_OK; }
  int step() { return sqlite3_step(stmt); }
  std::int64_t column_int64(int column) { return sqlite3_column_int64(stmt, column); }
  // The column's whole text; a NULL column reads as the empty text.
  std::string column_text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
  }

 private:
  sqlite3_stmt* stmt;
};

// Appends the column's whole text; a NULL column adds nothing.
void append_column(std::string& out, sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text) out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

// One connection to the index with its statements, prepared on first use and
// kept until the connection closes. Used by one thread at a time.
struct IndexConnection {
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, statement_count> statements{};

  IndexConnection() = default;
  ~IndexConnection() {
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    if (db) sqlite3_close(db);
  }
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  // nullptr when the statement cannot be prepared.
  sqlite3_stmt* statement(StatementId id) {
    if (!statements[id]) sqlite3_prepare_v3(db, statement_text[id], -1, SQLITE_PREPARE_PERSISTENT, &statements[id], nullptr);
    return statements[id];
  }
  std::string error() const { return sqlite3_errmsg(db); }
  bool in_transaction() const { return sqlite3_get_autocommit(db) == 0; }
  // Runs a kept statement that returns no rows.
  bool run(StatementId id) {
    StatementUse use(statement(id));
    return use && use.step() == SQLITE_DONE;
  }
};

namespace {

// Opens a connection with the busy timeout set; on failure `error` says why.
std::unique_ptr<IndexConnection> open_connection(const std::filesystem::path& path, int flags, std::string& error) {
  auto connection = std::make_unique<IndexConnection>();
  if (sqlite3_open_v2(path.c_str(), &connection->db, flags, nullptr) != SQLITE_OK) {
    error = connection->db ? sqlite3_errmsg(connection->db) : "out of memory";
    return nullptr;
  }
  // Tests that hold a lock from outside shorten the wait.
  sqlite3_busy_timeout(connection->db,
                       static_cast<int>(utils::env_positive_number("CRATEWARD_TEST_BUSY_MS", busy_timeout_ms)));
  return connection;
}

}  // namespace

struct Database::PendingWrite {
  std::vector<std::string> texts;  // bound in order to replace_object
  const WriteCondition& condition;
  bool done = false;
  WriteOutcome outcome = WriteOutcome::failed;
};

namespace {

bool step_write(IndexConnection& connection, StatementId id, const std::vector<std::string>& texts) {
  StatementUse use(connection.statement(id));
  if (!use) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!use.bind(static_cast<int>(i + 1), texts[i])) return false;
  }
  return use.step() == SQLITE_DONE;
}

// The key's hash as this connection's transaction sees it.
Lookup read_hash(IndexConnection& connection, const std::string& label_tag, std::string& hash) {
  StatementUse use(connection.statement(select_hash));
  const int rc = use && use.bind(1, label_tag) ? use.step() : SQLITE_ERROR;
  if (rc == SQLITE_ROW) {
    hash = use.column_text(0);
    return Lookup::found;
  }
  return rc == SQLITE_DONE ? Lookup::missing : Lookup::failed;
}

// One write of a batch, inside its transaction: its condition is decided on
// what the transaction sees, the writes before it in the batch included.
WriteOutcome apply_write(IndexConnection& connection, const std::vector<std::string>& texts,
                         const WriteCondition& condition) {
  if (!condition.asks_nothing()) {
    std::string current;
    const Lookup found = read_hash(connection, texts[0], current);
    if (found == Lookup::failed) return WriteOutcome::failed;
    if (auto refusal = condition_refusal(condition, found == Lookup::found ? &current : nullptr)) return *refusal;
  }
  return step_write(connection, replace_object, texts) ? WriteOutcome::written : WriteOutcome::failed;
}

}  // namespace

// ---- construction ----

Database::Database(const std::filesystem::path& path, std::size_t max_readers)
    : db_path(path), max_readers(max_readers == 0 ? 1 : max_readers) {
  // Each connection is used by one thread at a time, which the library's
  // multi-thread mode allows; only a single-thread build cannot.
  if (sqlite3_threadsafe() == 0) throw std::runtime_error(not_thread_safe);
  use_plain_file_names();

  std::string error;
  writer = open_connection(db_path, writer_flags, error);
  if (!writer) throw std::runtime_error(cannot_open + error);
  sqlite3* db = writer->db;
  try {
    if (!createVersionTable()) throw std::runtime_error(version_table_failed);
    int version = 0;
    if (!getVersion(version)) throw std::runtime_error(get_version_failed);
    if (version > current_version) {
      throw std::runtime_error("index version " + std::to_string(version) +
                               " is newer than this program supports (" + std::to_string(current_version) + ")");
    }
    if (version != current_version) {
      if (!migrate(version, current_version)) throw std::runtime_error(migrate_failed);
      if (!setVersion(current_version)) throw std::runtime_error(set_version_failed);
    }
    if (!use_wal(db, error) || !exec(db, sync_every_commit, error)) throw std::runtime_error(wal_failed + error);
    createObjectsTable();
  } catch (...) {
    writer.reset();
    throw;
  }
  // The writer has read and written in WAL mode, so it has mapped the log's
  // index, which stays mapped while it is open.
  log_watch = std::make_unique<LogHeaderWatch>(writer->db);
}

Database::~Database() {
  // Readers close first, so that the writer's close, the last one, can fold
  // the log back into the file and remove it.
  idle_readers.clear();
  writer.reset();
}

bool Database::createVersionTable() {
  std::string error;
  if (!exec(writer->db, create_version_table, error)) return false;

  bool empty = false;
  {
    SqliteStatement count(writer->db, count_version_rows);
    if (!count) return false;
    empty = count.step() == SQLITE_ROW && count.column_int(0) == 0;
  }
  if (!empty) return true;

  SqliteStatement seed(writer->db, insert_version);
  if (!seed) return false;
  seed.bind_int(1, current_version);
  return seed.step() == SQLITE_DONE;
}

bool Database::getVersion(int& version) {
  SqliteStatement stmt(writer->db, select_version);
  if (!stmt || stmt.step() != SQLITE_ROW) return false;
  version = stmt.column_int(0);
  return true;
}

bool Database::setVersion(int version) {
  SqliteStatement stmt(writer->db, update_version);
  if (!stmt) return false;
  stmt.bind_int(1, version);
  return stmt.step() == SQLITE_DONE;
}

bool Database::migrate(int /*from_version*/, int /*to_version*/) { return true; }

void Database::createObjectsTable() {
  std::string error;
  if (!exec(writer->db, create_objects_table, error)) throw std::runtime_error(create_table_failed + error);
}

// ---- writes ----

bool Database::run_alone(int statement, const std::vector<std::string>& texts) {
  std::lock_guard<std::mutex> lock(writer_mutex);
  if (step_write(*writer, static_cast<StatementId>(statement), texts)) return true;
  utils::print_error(write_failed + writer->error());
  return false;
}

bool Database::insert(const IndexRow& row) {
  return run_alone(insert_object, {row.label_tag, row.hash, row.metadata});
}

bool Database::remove(const std::string& label_tag) { return run_alone(delete_object, {label_tag}); }

bool Database::update(const std::string& label_tag, const IndexRow& row) {
  return run_alone(update_object, {row.hash, row.metadata, label_tag});
}

WriteOutcome Database::write_row(const IndexRow& row, const WriteCondition& condition) {
  PendingWrite write{{row.label_tag, row.hash, row.metadata}, condition};
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue.push_back(&write);
  while (!write.done) {
    if (committing) {
      batch_done.wait(lock);
      continue;
    }
    // This thread commits every write queued so far, its own among them.
    committing = true;
    std::vector<PendingWrite*> batch;
    batch.swap(queue);
    lock.unlock();
    commit_batch(batch);
    lock.lock();
    for (PendingWrite* done : batch) done->done = true;
    committing = false;
    batch_done.notify_all();
  }
  return write.outcome;
}

// One transaction for the whole batch. A row that fails is reported and left
// out, and the others are tried again without it, so that each write gets
// its own answer; a refused row writes nothing and commits with the rest.
void Database::commit_batch(const std::vector<PendingWrite*>& batch) {
  std::lock_guard<std::mutex> lock(writer_mutex);
  std::vector<PendingWrite*> rest = batch;
  while (!rest.empty()) {
    if (!writer->run(begin_write)) {
      const std::string error = writer->error();
      for (std::size_t i = 0; i < rest.size(); ++i) utils::print_error(write_failed + error);
      return;
    }
    std::size_t failed = rest.size();
    for (std::size_t i = 0; i < rest.size() && failed == rest.size(); ++i) {
      rest[i]->outcome = apply_write(*writer, rest[i]->texts, rest[i]->condition);
      if (rest[i]->outcome == WriteOutcome::failed) failed = i;
    }
    if (failed == rest.size()) {
      if (writer->run(commit)) return;
      const std::string error = writer->error();
      if (writer->in_transaction()) writer->run(rollback);
      for (PendingWrite* write : rest) {
        write->outcome = WriteOutcome::failed;
        utils::print_error(write_failed + error);
      }
      return;
    }
    utils::print_error(write_failed + writer->error());
    if (writer->in_transaction()) writer->run(rollback);
    for (PendingWrite* write : rest) write->outcome = WriteOutcome::failed;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(failed));
  }
}

// ---- reads ----

std::unique_ptr<IndexConnection> Database::take_reader() {
  {
    std::unique_lock<std::mutex> lock(readers_mutex);
    reader_returned.wait(lock, [this] { return !idle_readers.empty() || open_readers < max_readers; });
    if (!idle_readers.empty()) {
      std::unique_ptr<IndexConnection> reader = std::move(idle_readers.back());
      idle_readers.pop_back();
      return reader;
    }
    ++open_readers;
  }
  std::string error;
  std::unique_ptr<IndexConnection> reader = open_connection(db_path, reader_flags, error);
  if (!reader) {
    utils::print_error(read_failed + error);
    {
      std::lock_guard<std::mutex> lock(readers_mutex);
      --open_readers;
    }
    reader_returned.notify_one();
  }
  return reader;
}

void Database::return_reader(std::unique_ptr<IndexConnection> reader) {
  if (!reader) return;
  if (reader->in_transaction()) reader->run(rollback);
  {
    std::lock_guard<std::mutex> lock(readers_mutex);
    idle_readers.push_back(std::move(reader));
  }
  reader_returned.notify_one();
}

Lookup Database::read_by_key(int statement, const std::string& label_tag, std::vector<std::string>& columns) {
  std::unique_ptr<IndexConnection> reader = take_reader();
  if (!reader) return Lookup::failed;
  Lookup result = Lookup::failed;
  {
    StatementUse use(reader->statement(static_cast<StatementId>(statement)));
    const int rc = use && use.bind(1, label_tag) ? use.step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW) {
      for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = use.column_text(static_cast<int>(i));
      result = Lookup::found;
    } else if (rc == SQLITE_DONE) {
      result = Lookup::missing;
    } else {
      utils::print_error(read_failed + reader->error());
    }
  }
  return_reader(std::move(reader));
  return result;
}

Lookup Database::get_hash(const std::string& label_tag, std::string& hash) {
  std::string metadata;
  return get_hash_and_metadata(label_tag, hash, metadata);
}

Lookup Database::get_hash_and_metadata(const std::string& label_tag, std::string& hash,
                                       std::string& metadata) {
  const std::optional<LogState> before = log_watch->state();
  if (before && cached_rows.find(label_tag, *before, hash, metadata)) return Lookup::found;
  std::vector<std::string> columns(2);
  const Lookup result = read_by_key(select_object, label_tag, columns);
  if (result == Lookup::found) {
    hash = std::move(columns[0]);
    metadata = std::move(columns[1]);
    // A row is served only while the state it is kept under holds, so one
    // read across a commit could never be; it would only push out rows of
    // the newer state.
    if (before && log_watch->state() == before) cached_rows.keep(label_tag, *before, hash, metadata);
  }
  return result;
}

bool Database::page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) {
  std::unique_ptr<IndexConnection> reader = take_reader();
  if (!reader) return false;
  rows.clear();
  int rc = SQLITE_ERROR;
  {
    StatementUse use(reader->statement(page_rows));
    if (use && use.bind(1, after) && use.bind_int64(2, static_cast<std::int64_t>(limit))) {
      while ((rc = use.step()) == SQLITE_ROW) rows.push_back({use.column_text(0), use.column_text(1), use.column_text(2)});
    }
  }
  if (rc != SQLITE_DONE) utils::print_error(read_failed + reader->error());
  return_reader(std::move(reader));
  return rc == SQLITE_DONE;
}

bool Database::ping() {
  // A connection of its own reads the file afresh: a kept reader may answer
  // from pages it cached before the file went bad.
  std::string error;
  std::unique_ptr<IndexConnection> probe = open_connection(db_path, reader_flags, error);
  if (probe) {
    StatementUse use(probe->statement(select_hash));
    const int rc = use && use.bind(1, "") ? use.step() : SQLITE_ERROR;
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    error = probe->error();
  }
  utils::print_error(read_failed + error);
  return false;
}

Lookup Database::get(const std::string& label_tag, IndexRow& row) {
  std::vector<std::string> columns(2);
  const Lookup result = read_by_key(select_object, label_tag, columns);
  if (result == Lookup::found) row = IndexRow{label_tag, std::move(columns[0]), std::move(columns[1])};
  return result;
}

std::unique_ptr<Listing> Database::list() {
  std::string error;
  std::unique_ptr<IndexConnection> reader = open_connection(db_path, reader_flags, error);
  if (!reader) {
    utils::print_error(read_failed + error);
    return nullptr;
  }
  // The read transaction's snapshot begins with the size query; the rows are
  // read in the same snapshot.
  std::int64_t total = -1;
  if (reader->run(begin_read)) {
    StatementUse use(reader->statement(listing_size));
    if (use && use.step() == SQLITE_ROW) total = use.column_int64(0);
  }
  if (total < 0) {
    utils::print_error(read_failed + reader->error());
    return nullptr;
  }
  return std::unique_ptr<Listing>(new Listing(std::move(reader), static_cast<std::uint64_t>(total)));
}

std::optional<KeyListing> Database::list_keys() {
  std::shared_ptr<Listing> listing = list();
  if (!listing) return std::nullopt;
  return KeyListing{listing->size(),
                    [listing](std::string& piece, std::size_t limit) { return listing->next(piece, limit); }};
}

// ---- Listing ----

Listing::Listing(std::unique_ptr<IndexConnection> reader, std::uint64_t total)
    : reader(std::move(reader)), total(total) {}

Listing::~Listing() {
  sqlite3_reset(reader->statement(listing_rows));
  // Ends the read transaction; the connection is the listing's own.
  if (reader->in_transaction()) reader->run(rollback);
}

bool Listing::next(std::string& piece, std::size_t limit) {
  if (ended || broken) return false;
  sqlite3_stmt* rows = reader->statement(listing_rows);
  if (!rows) {
    broken = true;
    utils::print_error(read_failed + reader->error());
    return false;
  }
  const std::size_t start = piece.size();
  while (piece.size() - start < limit) {
    const int rc = sqlite3_step(rows);
    if (rc == SQLITE_DONE) {
      ended = true;
      break;
    }
    if (rc != SQLITE_ROW) {
      broken = true;
      utils::print_error(read_failed + reader->error());
      return false;
    }
    append_column(piece, rows, 0);
    piece += ',';
    append_column(piece, rows, 1);
    piece += '\n';
  }
  return piece.size() > start;
}

}  // namespace crateward
