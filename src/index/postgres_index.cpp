/*
 * Keeps each key with its hash and metadata as a row of the PostgreSQL table `objects`. The
 * constructor makes the schema on a first connection, puts that into `pool` and starts a thread
 * that closes idle connections until the destructor stops it. Lookups and writes borrow from
 * `pool`, pages and listings from `listing_pool`, mostly through run(), which repeats the work
 * once after a broken connection. list_keys() instead keeps one connection in an open read
 * transaction until its listing is let go.
 */
#include "index/postgres_index.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "util/string_utils.h"

namespace crateward {

namespace {

// Serializes schema changes of processes that start together.
constexpr const char* lock_schema = "SELECT pg_advisory_xact_lock(7418209341)";
constexpr const char* create_version_table = "CREATE TABLE IF NOT EXISTS version_info (version INTEGER NOT NULL)";
constexpr const char* select_version = "SELECT version FROM version_info";
// "C" orders keys byte by byte, whatever the database's own collation.
constexpr const char* create_objects_table =
    "CREATE TABLE IF NOT EXISTS objects (label_tag TEXT COLLATE \"C\" PRIMARY KEY, "
    "hash TEXT NOT NULL, metadata TEXT NOT NULL)";
// Lets the check read the distinct hashes in byte order a page at a time,
// each page costing its own rows rather than a pass over the table. Made
// only when missing: even with IF NOT EXISTS the statement would lock the
// table against writes at every start.
constexpr const char* hash_order_index_exists = "SELECT to_regclass('objects_hash_bytes') IS NOT NULL";
// The collation is spelled out because the hash column, unlike label_tag, has the database's
// default one. The paging queries by hash name the same collation; without that match the index
// could not serve their order.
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
// FOR UPDATE holds the row until the transaction ends, so the hash a condition was decided on
// cannot change before the write.
constexpr const char* lock_hash_sql = "SELECT hash FROM objects WHERE label_tag = $1 FOR UPDATE";
constexpr const char* insert_new_statement = "crateward_insert_new";
// When the key exists this succeeds with 0 rows affected, which write_conditionally() takes as the
// sign to look again.
constexpr const char* insert_new_sql =
    "INSERT INTO objects (label_tag, hash, metadata) VALUES ($1, $2, $3) ON CONFLICT (label_tag) DO NOTHING";
constexpr const char* replace_statement = "crateward_replace";
constexpr const char* replace_sql = "UPDATE objects SET hash = $2, metadata = $3 WHERE label_tag = $1";
constexpr const char* first_page_statement = "crateward_first_page";
constexpr const char* first_page_sql =
    "SELECT label_tag, hash, metadata FROM objects ORDER BY label_tag LIMIT $1";
constexpr const char* next_page_statement = "crateward_next_page";
// Continues after the last key read instead of counting an offset, so a late page costs no more
// than an early one: the primary key leads straight to its start.
constexpr const char* next_page_sql =
    "SELECT label_tag, hash, metadata FROM objects WHERE label_tag > $1 ORDER BY label_tag LIMIT $2";

// Reading from the table itself also shows that it exists and may be read; an empty table still
// succeeds.
constexpr const char* ping_sql = "SELECT 1 FROM objects LIMIT 1";
// The exact length of the listing that Snapshot::next() writes. The 2 stands for the comma and the
// newline of a line: a key of 10 bytes with a hash of 64 makes 76. coalesce turns the NULL sum of
// an empty table into 0. A change to the line format must change this sum too.
constexpr const char* listing_size_sql =
    "SELECT coalesce(sum(octet_length(label_tag) + octet_length(hash) + 2), 0) FROM objects";
constexpr const char* first_keys_statement = "crateward_first_keys";
constexpr const char* first_keys_sql = "SELECT label_tag, hash FROM objects ORDER BY label_tag LIMIT $1";
constexpr const char* next_keys_statement = "crateward_next_keys";
constexpr const char* next_keys_sql =
    "SELECT label_tag, hash FROM objects WHERE label_tag > $1 ORDER BY label_tag LIMIT $2";

constexpr const char* first_named_hashes_statement = "crateward_first_named_hashes";
// The 1 in GROUP BY and ORDER BY means the first output column, so both use the collation given
// there. The count is the number of keys that name the hash.
constexpr const char* first_named_hashes_sql =
    "SELECT hash COLLATE \"C\", count(*) FROM objects GROUP BY 1 ORDER BY 1 LIMIT $1";
constexpr const char* next_named_hashes_statement = "crateward_next_named_hashes";
constexpr const char* next_named_hashes_sql =
    "SELECT hash COLLATE \"C\", count(*) FROM objects WHERE hash COLLATE \"C\" > $1 GROUP BY 1 ORDER BY 1 LIMIT $2";

constexpr const char* message_prefix = "PostgreSQL index: ";

// REPEATABLE READ makes the queries of the transaction see one state of the table, so that the
// pages add up to the size computed before them, whatever is written meanwhile.
constexpr const char* begin_snapshot_sql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";


// The text a UTF8 database holds: strict UTF-8 without NUL.
bool storable_text(const std::string& text) {
  return text.find('\0') == std::string::npos && utils::is_valid_utf8(text);
}

struct Prepared {
  const char* name;
  const char* sql;
};

// Each session declares these by name. A statement passed to exec_prepared() has to be listed
// here, or the server would not know its name.
constexpr Prepared prepared_statements[] = {
    {get_statement, get_sql},
    {get_hash_statement, get_hash_sql},
    {upsert_statement, upsert_sql},
    {lock_hash_statement, lock_hash_sql},
    {insert_new_statement, insert_new_sql},
    {replace_statement, replace_sql},
    {first_page_statement, first_page_sql},
    {next_page_statement, next_page_sql},
    {first_keys_statement, first_keys_sql},
    {next_keys_statement, next_keys_sql},
    {first_named_hashes_statement, first_named_hashes_sql},
    {next_named_hashes_statement, next_named_hashes_sql},
};

PgDeadline after_ms(int ms) { return PgClock::now() + std::chrono::milliseconds(ms); }

// Runs `work` between BEGIN and COMMIT; a failure rolls back, and a
// connection that cannot roll back is closed with its transaction.
template <typename Work>
PgOutcome in_transaction(PgConnection& connection, PgDeadline deadline, Work&& work) {
  // When BEGIN itself fails there is no transaction, so nothing is rolled back.
  PgOutcome outcome = connection.exec("BEGIN", deadline);
  if (!outcome.ok()) return outcome;
  outcome = work();
  // The work counts as done only when COMMIT succeeds; its failure becomes the outcome.
  if (outcome.ok()) return connection.exec("COMMIT", deadline);
  // A transaction left open must not reach the pool, where the next borrower's statements would
  // run inside it. The caller gets the failure of the work, not that of the ROLLBACK.
  if (connection.usable() && !connection.exec("ROLLBACK", deadline).ok()) connection.abandon();
  return outcome;
}

std::vector<IndexRow> rows_of(const PgRows& found) {
  std::vector<IndexRow> rows;
  rows.reserve(found.size());
  // The columns must come in the order label_tag, hash, metadata, as both page statements select
  // them.
  for (std::size_t i = 0; i < found.size(); ++i) rows.push_back({found.text(i, 0), found.text(i, 1), found.text(i, 2)});
  return rows;
}

}  // namespace

PostgresIndex::PostgresIndex(std::string given, std::size_t connections)
    : PostgresIndex(std::move(given), PostgresLimits{.pool = connections}) {}

// The pools open nothing yet; their openers use `this` when a connection is first needed. Members
// are initialized in the order of their declaration, so `limits` has to be declared before the
// pools that read their sizes from it.
PostgresIndex::PostgresIndex(std::string given, const PostgresLimits& given_limits)
    : connection_string(std::move(given)),
      limits(given_limits),
      pool(limits.pool, [this](PgDeadline until, std::string& error) { return open_connection(until, error); }),
      listing_pool(limits.listing_pool,
                   [this](PgDeadline until, std::string& error) { return open_connection(until, error); }) {
  std::string error;
  const PgDeadline until = deadline();
  // Opened here rather than by the pool, so that the schema can be made on it first and a server
  // out of reach makes the constructor throw.
  std::unique_ptr<PgConnection> first = PgConnection::open(connection_string, limits.timeout_ms, until, error);
  if (!first) throw std::runtime_error(message_prefix + ("cannot connect: " + error));
  // The statements name the table that the schema may have to make first.
  prepare_schema(*first);
  if (!prepare_session(*first, until, error)) throw std::runtime_error(message_prefix + error);
  pool.add_idle(std::move(first));
  // Started last: if a step above threw while the thread was running, destroying the joinable
  // thread would end the program.
  reaper = std::thread([this] { close_idle_until_stopped(); });
}

PostgresIndex::~PostgresIndex() {
  {
    std::lock_guard lock(reaper_mutex);
    // Set under the mutex, so that the thread cannot miss the wake-up between testing `stopping`
    // and going to sleep.
    stopping = true;
  }
  reaper_wake.notify_all();
  // The thread uses both pools, so it has to end before the members are destroyed.
  reaper.join();
}

PgDeadline PostgresIndex::deadline() const { return after_ms(limits.timeout_ms); }

void PostgresIndex::close_idle_until_stopped() {
  // An idle_ms of 60000 makes the thread look every 7500 ms. Below 80 the eighth would fall under
  // 10 ms, and the floor keeps the loop from spinning.
  const auto idle_for = std::chrono::milliseconds(limits.idle_ms);
  // Looking a few times per idle period closes a connection soon after its time.
  const auto every = std::max<std::chrono::milliseconds>(idle_for / 8, std::chrono::milliseconds(10));
  std::unique_lock lock(reaper_mutex);
  // Returns true as soon as `stopping` is set, so the destructor does not wait out the period.
  while (!reaper_wake.wait_for(lock, every, [this] { return stopping; })) {
    // Closing connections can take a while; without the lock the destructor can set `stopping`
    // meanwhile, and the loop sees it before it sleeps again.
    lock.unlock();
    pool.close_idle(idle_for);
    listing_pool.close_idle(idle_for);
    lock.lock();
  }
}

std::unique_ptr<PgConnection> PostgresIndex::open_connection(PgDeadline until, std::string& error) {
  std::unique_ptr<PgConnection> connection = PgConnection::open(connection_string, limits.timeout_ms, until, error);
  // A connection whose session could not be set up is closed on this return, and `error` holds the
  // reason from whichever step failed.
  if (!connection || !prepare_session(*connection, until, error)) return nullptr;
  return connection;
}

// The server, too, gives up a statement at the deadline, so that one left
// behind by a call that ran out of time does not go on working.
bool PostgresIndex::prepare_session(PgConnection& connection, PgDeadline until, std::string& error) {
  // A plain number means milliseconds to the server. The setting belongs to the session, so it
  // holds for later borrowers of the connection too.
  const std::string statement_timeout = "SET statement_timeout = " + std::to_string(limits.timeout_ms);
  const PgOutcome outcome = connection.exec(statement_timeout.c_str(), until);
  // Declaring sends nothing, so it does no harm when the SET above has failed.
  for (const Prepared& statement : prepared_statements) connection.declare(statement.name, statement.sql);
  if (outcome.ok()) return true;
  error = outcome.status == PgStatus::timed_out ? "no answer in time" : outcome.error;
  return false;
}

// Makes or upgrades the tables in one transaction, so that a failure at any step leaves the
// database as it was. Throws when the schema cannot be brought to `current_version`.
void PostgresIndex::prepare_schema(PgConnection& connection) {
  const PgDeadline until = deadline();
  std::string newer;
  const PgOutcome outcome = in_transaction(connection, until, [&]() -> PgOutcome {
    // The lock comes first because CREATE TABLE IF NOT EXISTS can still fail when two sessions run
    // it at the same moment. It is released with the end of the transaction.
    for (const char* sql : {lock_schema, create_version_table}) {
      PgOutcome step = connection.exec(sql, until);
      if (!step.ok()) return step;
    }
    const PgOutcome versions = connection.exec(select_version, until);
    if (!versions.ok()) return versions;
    // A version table without a row is a new one: it gets the current version, and both
    // comparisons below are then false.
    int version = current_version;
    if (versions.rows.empty()) {
      PgOutcome step = connection.exec(("INSERT INTO version_info (version) VALUES (" + std::to_string(current_version) + ")").c_str(), until);
      if (!step.ok()) return step;
    } else {
      version = std::stoi(versions.rows.text(0, 0));
    }
    if (version > current_version) {
      // Rolling the transaction back leaves the index untouched.
      newer = "index version " + std::to_string(version) + " is newer than this program supports (" +
              std::to_string(current_version) + ")";
      // A refusal is what makes in_transaction() roll back; `newer` tells the code after it that
      // the cause was the version and not the server.
      return PgOutcome{PgStatus::refused, newer, {}};
    }
    if (version < current_version) {
      // Raised in the same transaction as the changes below, so the stored version cannot run
      // ahead of the schema.
      PgOutcome step = connection.exec(("UPDATE version_info SET version = " + std::to_string(current_version)).c_str(), until);
      if (!step.ok()) return step;
    }
    PgOutcome step = connection.exec(create_objects_table, until);
    if (!step.ok()) return step;
    const PgOutcome exists = connection.exec(hash_order_index_exists, until);
    // Ends the work both when the check failed and when the index is there; `exists` carries the
    // right outcome for either. PostgreSQL writes true as "t" in text form.
    if (!exists.ok() || exists.rows.text(0, 0) == "t") return exists;
    return connection.exec(create_hash_order_index, until);
  });
  // Tested before the outcome, which is a refusal in this case as well and would be reported with
  // the prefix.
  if (!newer.empty()) throw std::runtime_error(newer);
  if (outcome.status == PgStatus::timed_out) {
    throw std::runtime_error(message_prefix + std::string("no answer in time"));
  }
  if (!outcome.ok()) throw std::runtime_error(message_prefix + outcome.error);
}

// Runs `work` on a connection borrowed from `from`. When the connection
// turns out to be broken, the idle ones (broken by the same cause, most
// likely) are dropped too and the work runs once more on a new connection,
// before the same deadline. A call that runs out of time is not repeated.
template <typename Work>
bool PostgresIndex::run(PgPool& from, const std::string& what, PgDeadline until, Work&& work) {
  // Makes at most two attempts. `work` can therefore run twice and must set its results afresh
  // each time, not add to those of the first attempt.
  for (int attempt = 1;; ++attempt) {
    std::string error;
    // Waiting for a connection uses up the same deadline as the work, so a second attempt has just
    // the time that is left.
    std::unique_ptr<PgConnection> connection = from.take(until, error);
    if (!connection) {
      utils::print_error(message_prefix + what + " failed: " + error);
      return false;
    }
    const PgOutcome outcome = work(*connection, until);
    // Given back before the outcome is examined: a broken connection is closed here and its place
    // freed, which the next attempt may need to open a new one.
    from.give_back(std::move(connection));
    if (outcome.ok()) return true;
    if (outcome.status == PgStatus::broken) {
      // Without this the second attempt could draw another connection that died with the first, as
      // after a restart of the server.
      from.drop_idle();
      // Other failures are not repeated: the server has answered a refusal, and a timeout has used
      // up the deadline.
      if (attempt < 2) continue;
    }
    print_failure(what, outcome);
    return false;
  }
}

void PostgresIndex::print_failure(const std::string& what, const PgOutcome& outcome) const {
  if (outcome.status == PgStatus::timed_out) {
    utils::print_error(message_prefix + what + " failed: no answer before its deadline; its connection is closed");
  } else {
    utils::print_error(message_prefix + what + " failed: " + outcome.error);
  }
}

// Fills `columns` from the first row found. The caller sizes it to at most the number of columns
// that `statement` selects, and it stays as it was unless the key is found.
Lookup PostgresIndex::read_by_key(const char* statement, const std::string& label_tag,
                                  std::vector<std::string>& columns) {
  // write_row() refuses such a key, so it cannot be in the table; the server would answer with an
  // error instead of no rows.
  if (!storable_text(label_tag)) return Lookup::missing;
  bool found = false;
  const bool ran = run(pool, "reading a key", deadline(), [&](PgConnection& connection, PgDeadline until) {
    PgOutcome outcome = connection.exec_prepared(statement, {label_tag}, until);
    if (outcome.ok() && !outcome.rows.empty()) {
      for (std::size_t i = 0; i < columns.size(); ++i) columns[i] = outcome.rows.text(0, static_cast<int>(i));
      found = true;
    }
    return outcome;
  });
  // Kept apart from `missing`, so that a caller does not take an outage for an absent key.
  if (!ran) return Lookup::failed;
  return found ? Lookup::found : Lookup::missing;
}

Lookup PostgresIndex::get(const std::string& label_tag, IndexRow& row) {
  std::vector<std::string> columns(2);
  const Lookup result = read_by_key(get_statement, label_tag, columns);
  // `row` is left alone unless the key was found.
  if (result == Lookup::found) row = IndexRow{label_tag, std::move(columns[0]), std::move(columns[1])};
  return result;
}

namespace {

// The conditional write inside a transaction (read committed: each statement
// sees what committed before it). A present row is locked before its
// condition is decided; an absent one is inserted only while still absent,
// and an insert that finds a row committed meanwhile looks again.
PgOutcome write_conditionally(PgConnection& connection, PgDeadline until, const IndexRow& row,
                              const WriteCondition& condition, WriteOutcome& written) {
  const std::vector<std::string> values{row.label_tag, row.hash, row.metadata};
  // Goes round again only when an insert lost a race: the key was absent, another session
  // committed it, and the insert affected 0 rows. The next round locks that row and decides the
  // condition on its hash.
  while (true) {
    // An absent row cannot be locked, which is why the insert below has to check for itself that
    // the key is still missing.
    const PgOutcome locked = connection.exec_prepared(lock_hash_statement, {row.label_tag}, until);
    if (!locked.ok()) return locked;
    std::string current;
    if (!locked.rows.empty()) current = locked.rows.text(0, 0);
    // A null pointer means that there is no such key, which differs from a key whose hash is an
    // empty string.
    if (auto refusal = condition_refusal(condition, locked.rows.empty() ? nullptr : &current)) {
      // A refusal commits nothing written.
      written = *refusal;
      // The outcome is a success, so the transaction commits without a change and run() does not
      // report a failure; the refusal travels in `written`.
      return locked;
    }
    const bool present = !locked.rows.empty();
    // Both statements take key, hash and metadata as $1, $2 and $3, so the same values fit either.
    const PgOutcome changed = connection.exec_prepared(present ? replace_statement : insert_new_statement, values, until);
    if (!changed.ok()) return changed;
    // An update of the row locked above cannot miss it, so only the insert needs its count
    // checked.
    if (present || changed.rows.affected() == 1) {
      written = WriteOutcome::written;
      return changed;
    }
  }
}

}  // namespace

WriteOutcome PostgresIndex::write_row(const IndexRow& row, const WriteCondition& condition) {
  // Checked before a connection is borrowed. A NUL byte would otherwise cut the value short on its
  // way to the server and store something else.
  if (!storable_text(row.label_tag) || !storable_text(row.hash) || !storable_text(row.metadata)) {
    utils::print_error(std::string(message_prefix) +
                       "writing a key failed: its key, hash or metadata holds a NUL byte or is not UTF-8");
    return WriteOutcome::failed;
  }
  WriteOutcome outcome = WriteOutcome::failed;
  const bool ran = run(pool, "writing a key", deadline(), [&](PgConnection& connection, PgDeadline until) {
    // Clears what a first attempt may have left, such as `written` from a transaction whose COMMIT
    // then failed.
    outcome = WriteOutcome::failed;
    return in_transaction(connection, until, [&]() -> PgOutcome {
      // With no condition a single upsert decides between insert and update atomically, so the row
      // need not be read and locked first.
      if (condition.asks_nothing()) {
        // Set ahead of the statement, but it counts only if the transaction commits: the return
        // below replaces it when run() fails.
        outcome = WriteOutcome::written;
        return connection.exec_prepared(upsert_statement, {row.label_tag, row.hash, row.metadata}, until);
      }
      return write_conditionally(connection, until, row, condition, outcome);
    });
  });
  return ran ? outcome : WriteOutcome::failed;
}

bool PostgresIndex::read_page(const std::string& what, const std::string& after, std::size_t limit,
                              std::vector<IndexRow>& rows) {
  rows.clear();
  return run(listing_pool, what, deadline(), [&](PgConnection& connection, PgDeadline until) {
    // An empty `after` asks for the first page, so callers can begin with a default string.
    PgOutcome outcome = after.empty()
                            ? connection.exec_prepared(first_page_statement, {std::to_string(limit)}, until)
                            : connection.exec_prepared(next_page_statement, {after, std::to_string(limit)}, until);
    if (outcome.ok()) rows = rows_of(outcome.rows);
    return outcome;
  });
}

bool PostgresIndex::list(const RowSink& sink, std::size_t page_rows) {
  // A page of 0 rows would come back empty yet not count as short, and page.back() below needs a
  // row.
  if (page_rows == 0) page_rows = 1;
  std::string after;
  while (true) {
    std::vector<IndexRow> page;
    // Each page is a call of its own with its own deadline. Unlike list_keys(), this holds no
    // snapshot: a key written between two pages appears if it sorts after the last one read.
    if (!read_page("listing keys", after, page_rows, page)) return false;
    // The connection is back in the pool while a slow sink takes the page.
    for (const IndexRow& row : page) {
      // A sink that wants no more rows ends the listing early, which is still a success.
      if (!sink(row)) return true;
    }
    // A short page is the last. Five keys in pages of 2 come as 2, 2 and 1; four keys take a
    // third, empty page to show the end.
    if (page.size() < page_rows) return true;
    after = page.back().label_tag;
  }
}

// Returns the distinct hashes in byte order, each with its number of keys. The caller passes the
// last hash of one page as `after` for the next; an absent `after`, not an empty one, means the
// start.
bool PostgresIndex::named_hashes_page(const std::optional<std::string>& after, std::size_t limit,
                                      std::vector<NamedHash>& page) {
  // A limit of 0 would give an empty page, which looks like the end of the hashes.
  if (limit == 0) limit = 1;
  page.clear();
  return run(listing_pool, "listing hashes", deadline(), [&](PgConnection& connection, PgDeadline until) {
    page.clear();
    const PgOutcome outcome =
        after ? connection.exec_prepared(next_named_hashes_statement, {*after, std::to_string(limit)}, until)
              : connection.exec_prepared(first_named_hashes_statement, {std::to_string(limit)}, until);
    if (!outcome.ok()) return outcome;
    page.reserve(outcome.rows.size());
    for (std::size_t i = 0; i < outcome.rows.size(); ++i) {
      page.push_back({outcome.rows.text(i, 0), std::stoull(outcome.rows.text(i, 1))});
    }
    return outcome;
  });
}

// Uses a statement that leaves out the metadata, so a lookup that needs just the hash does not
// transfer it.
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
  // Both outputs keep their old values when the key is missing or the lookup failed.
  if (result == Lookup::found) {
    hash = std::move(columns[0]);
    metadata = std::move(columns[1]);
  }
  return result;
}

bool PostgresIndex::page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) {
  // Every stored key is text PostgreSQL holds; one that is not cannot be
  // compared, so the page starts from the first key instead.
  return read_page("reading a page of keys", storable_text(after) ? after : std::string(), limit, rows);
}

bool PostgresIndex::ping() {
  // Waits one second at most, so that a health check answers soon: a timeout_ms of 5000 gives
  // 1000, one of 300 stays 300.
  const PgDeadline until = after_ms(std::min(limits.timeout_ms, 1000));
  return run(pool, "checking the index", until,
             [](PgConnection& connection, PgDeadline bound) { return connection.exec(ping_sql, bound); });
}

std::size_t PostgresIndex::open_connections() { return pool.open_connections(); }
std::size_t PostgresIndex::open_listing_connections() { return listing_pool.open_connections(); }

// A listing's connection and its open read transaction.
struct PostgresIndex::Snapshot {
  // Expects a connection whose transaction is already open and takes over ending it. It keeps a
  // reference to the index, which therefore has to outlive the listing.
  Snapshot(PostgresIndex& owner, std::unique_ptr<PgConnection> connection, std::size_t page_rows)
      : owner(owner), connection(std::move(connection)), page_rows(page_rows) {}
  // Runs whether the listing was read to its end or dropped halfway. The transaction only read, so
  // a ROLLBACK loses nothing.
  ~Snapshot() {
    // A connection that cannot end its transaction in time is closed.
    if (connection->usable() && !connection->exec("ROLLBACK", after_ms(std::min(owner.limits.timeout_ms, 1000))).ok()) {
      connection->abandon();
    }
    // An abandoned or lost connection is closed by the pool here, and its place becomes free.
    owner.listing_pool.give_back(std::move(connection));
  }

  // Appends whole "key,hash" lines until at least `limit` bytes were added, so a piece can run
  // over: with lines of 76 bytes and a limit of 100 it adds 152. Returns false when nothing was
  // added or a page could not be read; in the latter case lines appended before the failure stay
  // in `piece`.
  bool next(std::string& piece, std::size_t limit) {
    if (ended || broken) return false;
    // The limit counts from here, so text already in `piece` is kept and not counted.
    const std::size_t start = piece.size();
    while (piece.size() - start < limit) {
      if (at == rows.size()) {
        if (fetched_all) {
          // Remembered so that later calls return at once. The current call still returns true if
          // it added lines.
          ended = true;
          break;
        }
        if (!fetch()) return false;
        // An empty page has set `fetched_all`, so the next round ends the listing.
        if (rows.empty()) continue;
      }
      piece += rows.text(at, 0);
      piece += ',';
      piece += rows.text(at, 1);
      piece += '\n';
      ++at;
    }
    return piece.size() > start;
  }

  // Replaces `rows` with the next page of the snapshot. Each page gets a fresh deadline, since
  // sending a whole listing may take far longer than a single call is allowed.
  bool fetch() {
    // Keys are never empty: an empty `after` is the first page.
    const PgOutcome outcome =
        after.empty() ? connection->exec_prepared(first_keys_statement, {std::to_string(page_rows)}, owner.deadline())
                      : connection->exec_prepared(next_keys_statement, {after, std::to_string(page_rows)}, owner.deadline());
    if (!outcome.ok()) {
      // There is no second attempt as in run(): a new connection would see a later state of the
      // table, which need not match the size already given out.
      broken = true;
      owner.print_failure("listing keys", outcome);
      return false;
    }
    // Copies only a shared pointer, so the page stays in libpq's result and next() reads each
    // field from there.
    rows = outcome.rows;
    at = 0;
    // A full page may still be the last one; then one more fetch finds no rows.
    if (rows.size() < page_rows) fetched_all = true;
    if (!rows.empty()) after = rows.text(rows.size() - 1, 0);
    return true;
  }

  PostgresIndex& owner;
  std::unique_ptr<PgConnection> connection;
  std::size_t page_rows;
  PgRows rows;
  std::size_t at = 0;
  std::string after;
  bool fetched_all = false;
  bool ended = false;
  bool broken = false;
};

std::optional<KeyListing> PostgresIndex::list_keys(std::size_t page_rows) {
  // With 0 no page would count as short, and next() would fetch empty pages forever.
  if (page_rows == 0) page_rows = 1;
  // One deadline covers the wait for a connection, the BEGIN and the size query.
  const PgDeadline until = deadline();
  std::string error;
  // The listing holds its connection while it is sent, to a slow client for
  // long: from a pool of its own, so that lookups never wait for it.
  std::unique_ptr<PgConnection> connection = listing_pool.take(until, error);
  if (!connection) {
    utils::print_error(std::string(message_prefix) + "listing keys failed: " + error);
    return std::nullopt;
  }
  // The snapshot is taken by the first query, the size sum.
  PgOutcome outcome = connection->exec(begin_snapshot_sql, until);
  if (outcome.ok()) outcome = connection->exec(listing_size_sql, until);
  if (!outcome.ok()) {
    print_failure("listing keys", outcome);
    // After a refusal the connection still works but may be inside a transaction, which has to end
    // before the pool gets it back. A broken or timed-out connection is closed by give_back()
    // anyway.
    if (outcome.status == PgStatus::refused && !connection->exec("ROLLBACK", until).ok()) connection->abandon();
    listing_pool.give_back(std::move(connection));
    return std::nullopt;
  }
  const std::uint64_t size = std::stoull(outcome.rows.text(0, 0));
  // Shared because std::function has to be copyable and a Snapshot is not. The last copy of the
  // function to go ends the transaction and returns the connection.
  auto snapshot = std::make_shared<Snapshot>(*this, std::move(connection), page_rows);
  return KeyListing{size, [snapshot](std::string& piece, std::size_t limit) { return snapshot->next(piece, limit); }};
}

}  // namespace crateward
