// The object index in PostgreSQL, shared by several processes: each
// label:tag key mapped to the hash text of its object and its metadata
// document, kept as the exact text it was given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index_row.h"

namespace crateward {

enum class PgLookup { found, missing, failed };

// Receives rows one at a time; false stops the listing.
using RowSink = std::function<bool(const IndexRow& row)>;

// Thread-safe. Each operation borrows one of at most `max_connections`
// connections (waiting while all are busy), whose statements are prepared
// once. A connection that broke, as when the server restarted, is dropped
// and the operation tried once more on a new one. Every failure prints one
// line on standard error with the server's message; the connection string,
// which may hold a password, is never printed.
class PostgresIndex {
 public:
  // Connects and brings the schema to version 1; an index of a newer version
  // is left untouched. Throws std::runtime_error saying what failed.
  explicit PostgresIndex(std::string connection_string, std::size_t max_connections = 8);
  ~PostgresIndex();
  PostgresIndex(const PostgresIndex&) = delete;
  PostgresIndex& operator=(const PostgresIndex&) = delete;

  // `row` is filled only when found. A key PostgreSQL cannot hold (a NUL
  // byte, text that is not UTF-8) is missing.
  PgLookup get(const std::string& label_tag, IndexRow& row);

  // Creates the key's row or replaces it whole, in one statement: of writes
  // to one key, the last to commit wins. True once committed. Text that
  // PostgreSQL cannot hold fails without a statement.
  bool update_or_insert(const IndexRow& row);

  // Every row in byte order of the keys, read in pages of `page_rows` rows,
  // each page starting after the last key delivered: no key comes twice,
  // and memory holds one page. Rows committed while it runs may or may not
  // be seen. True when every row was delivered or the sink stopped; false
  // when a page could not be read.
  bool list(const RowSink& sink, std::size_t page_rows = 1000);

  // The newest schema version this program knows.
  static constexpr int current_version = 1;

 private:
  struct Connection;
  class Lease;

  std::unique_ptr<Connection> open_connection();
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> connection);
  void forget_one();
  template <typename Work>
  bool run(const std::string& what, Work&& work);
  void prepare_schema(Connection& connection);

  std::string connection_string;
  std::size_t max_connections;
  std::mutex mutex;
  std::condition_variable released;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open_count = 0;  // idle and lent out
};

}  // namespace crateward
