#include "index/postgres_index.h"

#include <stdexcept>
#include <utility>

#include <pqxx/pqxx>

#include "util/string_utils.h"

namespace crateward {

namespace {

// Serializes schema changes of processes that start together.
constexpr const char* lock_schema = "SELECT pg_advisory_xact_lock(7418209341)";
constexpr const char* create_version_table = "CREATE TABLE IF NOT EXISTS version_info (version INTEGER NOT NULL)";
constexpr const char* select_version = "SELECT version FROM version_info";
constexpr const char* insert_version = "INSERT INTO version_info (version) VALUES ($1)";
constexpr const char* update_version = "UPDATE version_info SET version = $1";
// "C" orders keys byte by byte, whatever the database's own collation.
constexpr const char* create_objects_table =
    "CREATE TABLE IF NOT EXISTS objects (label_tag TEXT COLLATE \"C\" PRIMARY KEY, "
    "hash TEXT NOT NULL, metadata TEXT NOT NULL)";
// Lets the check read the distinct hashes in byte order a page at a time,
// each page costing its own rows rather than a pass over the table. Made
// only when missing: even with IF NOT EXISTS the statement would lock the
// table against writes at every start.
constexpr const char* hash_order_index_exists = "SELECT to_regclass('objects_hash_bytes') IS NOT NULL";
constexpr const char* create_hash_order_index =
    "CREATE INDEX IF NOT EXISTS objects_hash_bytes ON objects (hash COLLATE \"C\")";

constexpr const char* get_statement = "crateward_get";
constexpr const char* get_sql = "SELECT hash, metadata FROM objects WHERE label_tag = $1";
constexpr const char* get_hash_statement = "crateward_get_hash";
constexpr const char* get_hash_sql = "SELECT hash FROM objects WHERE label_tag = $1";
constexpr const char* upsert_statement = "crateward_upsert";
constexpr const char* upsert_sql =
    "INSERT INTO objects (label_tag, hash, metadata) VALUES ($1, $2, $3) "
    "ON CONFLICT (label_tag) DO UPDATE SET hash = EXCLUDED.hash, metadata = EXCLUDED.metadata";
constexpr const char* lock_hash_statement = "crateward_lock_hash";
constexpr const char* lock_hash_sql = "SELECT hash FROM objects WHERE label_tag = $1 FOR UPDATE";
constexpr const char* insert_new_statement = "crateward_insert_new";
constexpr const char* insert_new_sql =
    "INSERT INTO objects (label_tag, hash, metadata) VALUES ($1, $2, $3) ON CONFLICT (label_tag) DO NOTHING";
constexpr const char* replace_statement = "crateward_replace";
constexpr const char* replace_sql = "UPDATE objects SET hash = $2, metadata = $3 WHERE label_tag = $1";
constexpr const char* first_page_statement = "crateward_first_page";
constexpr const char* first_page_sql =
    "SELECT label_tag, hash, metadata FROM objects ORDER BY label_tag LIMIT $1";
constexpr const char* next_page_statement = "crateward_next_page";
constexpr const char* next_page_sql =
    "SELECT label_tag, hash, metadata FROM objects WHERE label_tag > $1 ORDER BY label_tag LIMIT $2";

constexpr const char* ping_sql = "SELECT 1 FROM objects LIMIT 1";
constexpr const char* listing_size_sql =
    "SELECT coalesce(sum(octet_length(label_tag) + octet_length(hash) + 2), 0) FROM objects";
constexpr const char* first_keys_statement = "crateward_first_keys";
constexpr const char* first_keys_sql = "SELECT label_tag, hash FROM objects ORDER BY label_tag LIMIT $1";
constexpr const char* next_keys_statement = "crateward_next_keys";
constexpr const char* next_keys_sql =
    "SELECT label_tag, hash FROM objects WHERE label_tag > $1 ORDER BY label_tag LIMIT $2";

constexpr const char* first_named_hashes_sql =
    "SELECT hash COLLATE \"C\", count(*) FROM objects GROUP BY 1 ORDER BY 1 LIMIT $1";
constexpr const char* next_named_hashes_sql =
    "SELECT hash COLLATE \"C\", count(*) FROM objects WHERE hash COLLATE \"C\" > $1 GROUP BY 1 ORDER BY 1 LIMIT $2";

constexpr const char* message_prefix = "PostgreSQL index: ";


// The text a UTF8 database holds: strict UTF-8 without NUL.
bool storable_text(const std::string& text) {
  return text.find('\0') == std::string::npos && utils::is_valid_utf8(text);
}

std::string field_text(const pqxx::field& field) { return std::string(field.c_str(), field.size()); }

}  // namespace

struct PostgresIndex::Connection {
  explicit Connection(const std::string& connection_string) : handle(connection_string) {
    handle.prepare(get_statement, get_sql);
    handle.prepare(get_hash_statement, get_hash_sql);
    handle.prepare(upsert_statement, upsert_sql);
    handle.prepare(lock_hash_statement, lock_hash_sql);
    handle.prepare(insert_new_statement, insert_new_sql);
    handle.prepare(replace_statement, replace_sql);
    handle.prepare(first_page_statement, first_page_sql);
    handle.prepare(next_page_statement, next_page_sql);
    handle.prepare(first_keys_statement, first_keys_sql);
    handle.prepare(next_keys_statement, next_keys_sql);
  }
  pqxx::connection handle;
};

PostgresIndex::PostgresIndex(std::string given, std::size_t connections)
    : connection_string(std::move(given)), max_connections(connections == 0 ? 1 : connections) {
  std::unique_ptr<Connection> first;
  try {
    first = open_connection();
    prepare_schema(*first);
  } catch (const pqxx::failure& error) {
    throw std::runtime_error(message_prefix + utils::one_line(error.what()));
  }
  std::lock_guard lock(mutex);
  idle.push_back(std::move(first));
  open_count = 1;
}

PostgresIndex::~PostgresIndex() = default;

std::unique_ptr<PostgresIndex::Connection> PostgresIndex::open_connection() {
  return std::make_unique<Connection>(connection_string);
}

void PostgresIndex::prepare_schema(Connection& connection) {
  pqxx::work work(connection.handle);
  work.exec(lock_schema);
  work.exec(create_version_table);
  const pqxx::result rows = work.exec(select_version);
  int version = current_version;
  if (rows.empty()) {
    work.exec_params(insert_version, current_version);
  } else {
    version = rows[0][0].as<int>();
  }
  if (version > current_version) {
    // Leaving the transaction uncommitted leaves the index untouched.
    throw std::runtime_error("index version " + std::to_string(version) +
                             " is newer than this program supports (" + std::to_string(current_version) + ")");
  }
  if (version < current_version) work.exec_params(update_version, current_version);
  work.exec(create_objects_table);
  if (!work.exec(hash_order_index_exists)[0][0].as<bool>()) work.exec(create_hash_order_index);
  work.commit();
}

std::unique_ptr<PostgresIndex::Connection> PostgresIndex::take() {
  {
    std::unique_lock lock(mutex);
    released.wait(lock, [this] { return !idle.empty() || open_count < max_connections; });
    if (!idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle.back());
      idle.pop_back();
      return connection;
    }
    ++open_count;
  }
  try {
    return open_connection();
  } catch (const std::exception& error) {
    forget_one();
    utils::print_error(std::string(message_prefix) + "cannot connect: " + utils::one_line(error.what()));
    return nullptr;
  }
}

void PostgresIndex::give_back(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(connection));
  }
  released.notify_one();
}

void PostgresIndex::forget_one() {
  {
    std::lock_guard lock(mutex);
    --open_count;
  }
  released.notify_one();
}

void PostgresIndex::drop_idle() {
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lock(mutex);
    stale.swap(idle);
    open_count -= stale.size();
  }
  released.notify_all();
}

// Runs `work` on a borrowed connection. When the connection turns out to be
// broken, the idle ones (broken by the same cause, most likely) are dropped
// too and the work runs once more on a new connection.
template <typename Work>
bool PostgresIndex::run(const std::string& what, Work&& work) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> connection = take();
    if (!connection) return false;
    try {
      work(connection->handle);
      give_back(std::move(connection));
      return true;
    } catch (const pqxx::broken_connection& error) {
      connection.reset();
      forget_one();
      drop_idle();
      if (attempt == 2) {
        utils::print_error(message_prefix + what + " failed: " + utils::one_line(error.what()));
        return false;
      }
    } catch (const std::exception& error) {
      if (connection->handle.is_open()) {
        give_back(std::move(connection));
      } else {
        connection.reset();
        forget_one();
      }
      utils::print_error(message_prefix + what + " failed: " + utils::one_line(error.what()));
      return false;
    }
  }
}

Lookup PostgresIndex::read_by_key(const char* statement, const std::string& label_tag,
                                  std::vector<std::string>& columns) {
  if (!storable_text(label_tag)) return Lookup::missing;
  bool found = false;
  const bool ran = run("reading a key", [&](pqxx::connection& handle) {
    pqxx::read_transaction transaction(handle);
    const pqxx::result rows = transaction.exec_prepared(statement, label_tag);
    if (rows.empty()) return;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      columns[i] = field_text(rows[0][static_cast<pqxx::row::size_type>(i)]);
    }
    found = true;
  });
  if (!ran) return Lookup::failed;
  return found ? Lookup::found : Lookup::missing;
}

Lookup PostgresIndex::get(const std::string& label_tag, IndexRow& row) {
  std::vector<std::string> columns(2);
  const Lookup result = read_by_key(get_statement, label_tag, columns);
  if (result == Lookup::found) row = IndexRow{label_tag, std::move(columns[0]), std::move(columns[1])};
  return result;
}

namespace {

// The conditional write inside `transaction` (read committed: each statement
// sees what committed before it). A present row is locked before its
// condition is decided; an absent one is inserted only while still absent,
// and an insert that finds a row committed meanwhile looks again.
WriteOutcome write_conditionally(pqxx::work& transaction, const IndexRow& row, const WriteCondition& condition) {
  while (true) {
    const pqxx::result locked = transaction.exec_prepared(lock_hash_statement, row.label_tag);
    std::string current;
    if (!locked.empty()) current = field_text(locked[0][0]);
    if (auto refusal = condition_refusal(condition, locked.empty() ? nullptr : &current)) return *refusal;
    if (!locked.empty()) {
      transaction.exec_prepared(replace_statement, row.label_tag, row.hash, row.metadata);
      return WriteOutcome::written;
    }
    if (transaction.exec_prepared(insert_new_statement, row.label_tag, row.hash, row.metadata).affected_rows() == 1) {
      return WriteOutcome::written;
    }
  }
}

}  // namespace

WriteOutcome PostgresIndex::write_row(const IndexRow& row, const WriteCondition& condition) {
  if (!storable_text(row.label_tag) || !storable_text(row.hash) || !storable_text(row.metadata)) {
    utils::print_error(std::string(message_prefix) +
                       "writing a key failed: its key, hash or metadata holds a NUL byte or is not UTF-8");
    return WriteOutcome::failed;
  }
  WriteOutcome outcome = WriteOutcome::failed;
  const bool ran = run("writing a key", [&](pqxx::connection& handle) {
    pqxx::work transaction(handle);
    if (condition.asks_nothing()) {
      transaction.exec_prepared(upsert_statement, row.label_tag, row.hash, row.metadata);
      outcome = WriteOutcome::written;
    } else {
      outcome = write_conditionally(transaction, row, condition);
    }
    // A refusal commits nothing written.
    transaction.commit();
  });
  return ran ? outcome : WriteOutcome::failed;
}

bool PostgresIndex::list(const RowSink& sink, std::size_t page_rows) {
  if (page_rows == 0) page_rows = 1;
  std::string after;
  for (bool first = true;; first = false) {
    std::vector<IndexRow> page;
    const bool ran = run("listing keys", [&](pqxx::connection& handle) {
      page.clear();
      pqxx::read_transaction transaction(handle);
      const pqxx::result rows = first ? transaction.exec_prepared(first_page_statement, page_rows)
                                      : transaction.exec_prepared(next_page_statement, after, page_rows);
      page.reserve(rows.size());
      for (const auto& fields : rows) {
        page.push_back({field_text(fields[0]), field_text(fields[1]), field_text(fields[2])});
      }
    });
    if (!ran) return false;
    // The connection is back in the pool while a slow sink takes the page.
    for (const IndexRow& row : page) {
      if (!sink(row)) return true;
    }
    if (page.size() < page_rows) return true;
    after = page.back().label_tag;
  }
}

bool PostgresIndex::named_hashes_page(const std::optional<std::string>& after, std::size_t limit,
                                      std::vector<NamedHash>& page) {
  if (limit == 0) limit = 1;
  page.clear();
  return run("listing hashes", [&](pqxx::connection& handle) {
    page.clear();
    pqxx::read_transaction transaction(handle);
    const pqxx::result rows = after ? transaction.exec_params(next_named_hashes_sql, *after, limit)
                                    : transaction.exec_params(first_named_hashes_sql, limit);
    page.reserve(rows.size());
    for (const auto& fields : rows) page.push_back({field_text(fields[0]), fields[1].as<std::uint64_t>()});
  });
}

Lookup PostgresIndex::get_hash(const std::string& label_tag, std::string& hash) {
  std::vector<std::string> columns(1);
  const Lookup result = read_by_key(get_hash_statement, label_tag, columns);
  if (result == Lookup::found) hash = std::move(columns[0]);
  return result;
}

Lookup PostgresIndex::get_hash_and_metadata(const std::string& label_tag, std::string& hash,
                                            std::string& metadata) {
  std::vector<std::string> columns(2);
  const Lookup result = read_by_key(get_statement, label_tag, columns);
  if (result == Lookup::found) {
    hash = std::move(columns[0]);
    metadata = std::move(columns[1]);
  }
  return result;
}

bool PostgresIndex::page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) {
  rows.clear();
  // Every stored key is text PostgreSQL holds; one that is not cannot be
  // compared, so the page starts from the first key instead.
  const bool first = after.empty() || !storable_text(after);
  return run("reading a page of keys", [&](pqxx::connection& handle) {
    rows.clear();
    pqxx::read_transaction transaction(handle);
    const pqxx::result found = first ? transaction.exec_prepared(first_page_statement, limit)
                                     : transaction.exec_prepared(next_page_statement, after, limit);
    rows.reserve(found.size());
    for (const auto& fields : found) rows.push_back({field_text(fields[0]), field_text(fields[1]), field_text(fields[2])});
  });
}

bool PostgresIndex::ping() {
  return run("checking the index", [](pqxx::connection& handle) {
    pqxx::read_transaction transaction(handle);
    transaction.exec(ping_sql);
  });
}

// One snapshot for every statement of the transaction.
using SnapshotTransaction = pqxx::transaction<pqxx::repeatable_read, pqxx::read_only>;

// A listing's connection and its open read transaction.
struct PostgresIndex::Snapshot {
  Snapshot(PostgresIndex& owner, std::unique_ptr<Connection> connection, std::size_t page_rows)
      : owner(owner), connection(std::move(connection)), page_rows(page_rows) {}
  ~Snapshot() {
    try {
      if (transaction) transaction->abort();
    } catch (const std::exception&) {
    }
    transaction.reset();
    connection.reset();
    std::lock_guard lock(owner.mutex);
    --owner.open_listings;
  }

  bool next(std::string& piece, std::size_t limit) {
    if (ended || broken) return false;
    const std::size_t start = piece.size();
    try {
      while (piece.size() - start < limit) {
        if (at == rows.size()) {
          if (fetched_all) {
            ended = true;
            break;
          }
          fetch();
          if (rows.size() == 0) continue;
        }
        const auto& fields = rows[static_cast<pqxx::result::size_type>(at++)];
        piece.append(fields[0].c_str(), fields[0].size());
        piece += ',';
        piece.append(fields[1].c_str(), fields[1].size());
        piece += '\n';
      }
    } catch (const std::exception& error) {
      broken = true;
      utils::print_error(std::string(message_prefix) + "listing keys failed: " + utils::one_line(error.what()));
      return false;
    }
    return piece.size() > start;
  }

  void fetch() {
    // Keys are never empty: an empty `after` is the first page.
    rows = after.empty() ? transaction->exec_prepared(first_keys_statement, page_rows)
                         : transaction->exec_prepared(next_keys_statement, after, page_rows);
    at = 0;
    if (rows.size() < page_rows) fetched_all = true;
    if (!rows.empty()) after = field_text(rows[static_cast<pqxx::result::size_type>(rows.size() - 1)][0]);
  }

  PostgresIndex& owner;
  std::unique_ptr<Connection> connection;
  std::unique_ptr<SnapshotTransaction> transaction;
  std::size_t page_rows;
  pqxx::result rows;
  std::size_t at = 0;
  std::string after;
  bool fetched_all = false;
  bool ended = false;
  bool broken = false;
};

std::optional<KeyListing> PostgresIndex::list_keys(std::size_t page_rows) {
  if (page_rows == 0) page_rows = 1;
  {
    std::lock_guard lock(mutex);
    if (open_listings >= max_connections) {
      utils::print_error(std::string(message_prefix) + "listing keys refused: " + std::to_string(open_listings) +
                         " listings are being sent already");
      return std::nullopt;
    }
    ++open_listings;
  }
  std::shared_ptr<Snapshot> snapshot;
  try {
    // A connection of its own: a listing sent to a slow client holds it for
    // long, and must not keep other requests waiting for the pool.
    snapshot = std::make_shared<Snapshot>(*this, open_connection(), page_rows);
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(mutex);
      --open_listings;
    }
    utils::print_error(std::string(message_prefix) + "cannot connect: " + utils::one_line(error.what()));
    return std::nullopt;
  }
  try {
    // The snapshot is taken by the first query, the size sum.
    snapshot->transaction = std::make_unique<SnapshotTransaction>(snapshot->connection->handle);
    const std::uint64_t size = snapshot->transaction->exec(listing_size_sql)[0][0].as<std::uint64_t>();
    return KeyListing{size, [snapshot](std::string& piece, std::size_t limit) { return snapshot->next(piece, limit); }};
  } catch (const std::exception& error) {
    utils::print_error(std::string(message_prefix) + "listing keys failed: " + utils::one_line(error.what()));
    return std::nullopt;
  }
}

}  // namespace crateward
