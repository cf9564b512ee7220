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
#include <vector>

#include "index/index.h"

namespace crateward {

// A hash text the index names, and how many rows name it.
struct NamedHash {
  std::string hash;
  std::uint64_t rows = 0;
};

// Receives rows one at a time; false stops the listing.
using RowSink = std::function<bool(const IndexRow& row)>;

// Thread-safe. Each operation borrows one of at most `max_connections`
// connections (waiting while all are busy), whose statements are prepared
// once. A connection that broke, as when the server restarted, is dropped
// and the operation tried once more on a new one. Every failure prints one
// line on standard error with the server's message; the connection string,
// which may hold a password, is never printed.
class PostgresIndex final : public Index {
 public:
  // Connects and brings the schema to version 1; an index of a newer version
  // is left untouched. Throws std::runtime_error saying what failed.
  explicit PostgresIndex(std::string connection_string, std::size_t max_connections = 8);
  ~PostgresIndex() override;
  PostgresIndex(const PostgresIndex&) = delete;
  PostgresIndex& operator=(const PostgresIndex&) = delete;

  // `row` is filled only when found. A key PostgreSQL cannot hold (a NUL
  // byte, text that is not UTF-8) is missing.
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
  bool page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) override;
  bool ping() override;

  // Every row in byte order of the keys, read in pages of `page_rows` rows,
  // each page starting after the last key delivered: no key comes twice,
  // and memory holds one page. Rows committed while it runs may or may not
  // be seen. True when every row was delivered or the sink stopped; false
  // when a page could not be read.
  bool list(const RowSink& sink, std::size_t page_rows = 1000);

  // Up to `limit` distinct hashes named by rows, in byte order, each after
  // `after` (from the first without it). Fewer than `limit` means the last
  // page. False (one line printed) when the page could not be read.
  bool named_hashes_page(const std::optional<std::string>& after, std::size_t limit, std::vector<NamedHash>& page);

  // Every key and hash as one snapshot: one repeatable-read transaction,
  // which first sums the lines' length and then reads them in keyset pages
  // of `page_rows` rows, on a connection of its own that it keeps until it
  // is destroyed. Refused (nothing, one line printed) while max_connections
  // listings are open.
  std::optional<KeyListing> list_keys() override { return list_keys(1000); }
  std::optional<KeyListing> list_keys(std::size_t page_rows);

  // The newest schema version this program knows.
  static constexpr int current_version = 1;

 private:
  struct Connection;
  struct Snapshot;

  std::unique_ptr<Connection> open_connection();
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> connection);
  void forget_one();
  // Drops the idle connections, broken by the same cause as one just found broken.
  void drop_idle();
  template <typename Work>
  bool run(const std::string& what, Work&& work);
  // Reads as many text columns as `columns` holds from the key's row.
  Lookup read_by_key(const char* statement, const std::string& label_tag, std::vector<std::string>& columns);
  void prepare_schema(Connection& connection);

  std::string connection_string;
  std::size_t max_connections;
  std::mutex mutex;
  std::condition_variable released;                 // with mutex
  std::vector<std::unique_ptr<Connection>> idle;    // guarded by mutex
  std::size_t open_count = 0;                       // guarded by mutex: idle and lent out
  // Listings run on connections of their own, at most max_connections at
  // once. Guarded by mutex.
  std::size_t open_listings = 0;
};

}  // namespace crateward
