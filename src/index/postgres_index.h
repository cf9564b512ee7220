// The object index in PostgreSQL, shared by several processes: each
// label:tag key mapped to the hash text of its object and its metadata
// document, kept as the exact text it was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "index/pg_pool.h"

namespace crateward {

// A hash text the index names, and how many rows name it.
struct NamedHash {
  std::string hash;
  std::uint64_t rows = 0;
};

// Receives rows one at a time; false stops the listing.
using RowSink = std::function<bool(const IndexRow& row)>;

struct PostgresLimits {
  // The bound of every call, from borrowing a connection to the last row.
  int timeout_ms = 3000;
  // Connections for key lookups and writes, and for listings.
  std::size_t pool = 8;
  std::size_t listing_pool = 2;
  // Idle connections beyond the one used last are closed after this long.
  int idle_ms = 60'000;
};

// Thread-safe. Each operation borrows a connection from one of two pools
// (lookups and writes; listings), waiting for one at most until its
// deadline; statements are prepared once per connection. Every call is
// bounded by timeout_ms: one that runs out of time closes its connection.
// A connection that broke, as when the server restarted, is dropped and
// the operation tried once more on a new one within the same deadline.
// Every failure prints one line on standard error with the server's
// message; the connection string, which may hold a password, is never
// printed.
class PostgresIndex final : public Index {
 public:
  // Connects and brings the schema to version 1; an index of a newer version
  // is left untouched. Throws std::runtime_error saying what failed.
  explicit PostgresIndex(std::string connection_string, std::size_t max_connections = 8);
  PostgresIndex(std::string connection_string, const PostgresLimits& limits);
  ~PostgresIndex() override;
  PostgresIndex(const PostgresIndex&) = delete;
  PostgresIndex& operator=(const PostgresIndex&) = delete;

  // One prepared statement, outside any transaction. `row` is filled only
  // when found. A key PostgreSQL cannot hold (a NUL byte, text that is not
  // UTF-8) is missing.
  Lookup get(const std::string& label_tag, IndexRow& row);
  Lookup get_hash(const std::string& label_tag, std::string& hash) override;
  Lookup get_hash_and_metadata(const std::string& label_tag, std::string& hash, std::string& metadata) override;

  // Creates the key's row or replaces it whole: without a condition in one
  // statement, of writes to one key the last to commit wins; with one, the
  // key's row is locked (or, when absent, inserted only if still absent)
  // and the condition decided in that transaction, so that racing
  // conditional writes from any number of processes see each other. Text
  // that PostgreSQL cannot hold fails without a statement.
  WriteOutcome write_row(const IndexRow& row, const WriteCondition& condition) override;
  // On a listing connection.
  bool page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) override;
  // Bounded by one second, or timeout_ms when shorter.
  bool ping() override;

  // Every row in byte order of the keys, read in pages of `page_rows` rows
  // on listing connections, each page starting after the last key
  // delivered: no key comes twice, and memory holds one page. Rows
  // committed while it runs may or may not be seen. True when every row was
  // delivered or the sink stopped; false when a page could not be read.
  bool list(const RowSink& sink, std::size_t page_rows = 1000);

  // Up to `limit` distinct hashes named by rows, in byte order, each after
  // `after` (from the first without it), on a listing connection. Fewer than
  // `limit` means the last page. False (one line printed) when the page
  // could not be read.
  bool named_hashes_page(const std::optional<std::string>& after, std::size_t limit, std::vector<NamedHash>& page);

  // Every key and hash as one snapshot: one repeatable-read transaction,
  // which first sums the lines' length and then reads them in keyset pages
  // of `page_rows` rows, on a listing connection that it holds until it is
  // destroyed. Each page is bounded by timeout_ms. Nothing (one line
  // printed) when no listing connection comes in time.
  std::optional<KeyListing> list_keys() override { return list_keys(1000); }
  std::optional<KeyListing> list_keys(std::size_t page_rows);

  // Open connections of each pool, idle and lent out.
  std::size_t open_connections();
  std::size_t open_listing_connections();

  // The newest schema version this program knows.
  static constexpr int current_version = 1;

 private:
  struct Snapshot;

  std::unique_ptr<PgConnection> open_connection(PgDeadline deadline, std::string& error);
  bool prepare_session(PgConnection& connection, PgDeadline deadline, std::string& error);
  PgDeadline deadline() const;
  template <typename Work>
  bool run(PgPool& pool, const std::string& what, PgDeadline deadline, Work&& work);
  bool read_page(const std::string& what, const std::string& after, std::size_t limit, std::vector<IndexRow>& rows);
  // Reads as many text columns as `columns` holds from the key's row.
  Lookup read_by_key(const char* statement, const std::string& label_tag, std::vector<std::string>& columns);
  void prepare_schema(PgConnection& connection);
  void print_failure(const std::string& what, const PgOutcome& outcome) const;
  void close_idle_until_stopped();

  std::string connection_string;
  PostgresLimits limits;
  PgPool pool;
  PgPool listing_pool;
  std::mutex reaper_mutex;
  std::condition_variable reaper_wake;  // with reaper_mutex
  bool stopping = false;                // guarded by reaper_mutex
  std::thread reaper;
};

}  // namespace crateward
