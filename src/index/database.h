// The object index: one SQLite file mapping each label:tag key to the hash
// text of its object file and its metadata document. The file is kept in WAL
// mode with every commit synced (synchronous=FULL); one writer connection,
// whose commits are shared by writes that arrive together, and reader
// connections of their own, so that reads run side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "index/index.h"
#include "index/row_cache.h"

namespace crateward {

class Database;

// The name of the SQLite index file in the store directory.
constexpr const char* index_file_name = "index.db";

struct IndexConnection;

// One snapshot of every key with its hash, ordered by key, read row by row:
// the lines "key,hash\n" are handed out in pieces, never held whole. It holds
// a reader connection and its read transaction until it goes out of scope;
// it must not outlive its Database. Used by one thread at a time.
class Listing {
 public:
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // The exact length in bytes of all lines of the snapshot.
  std::uint64_t size() const { return total; }
  // Appends the next lines to `piece`, at least one line and about `limit`
  // bytes. False when no line is left or the read failed (then failed() is
  // true and one line was printed).
  bool next(std::string& piece, std::size_t limit);
  bool failed() const { return broken; }

 private:
  friend class Database;
  Listing(std::unique_ptr<IndexConnection> reader, std::uint64_t total);

  std::unique_ptr<IndexConnection> reader;
  std::uint64_t total;
  bool ended = false;
  bool broken = false;
};

// Thread-safe. Reads borrow one of at most `max_readers` connections
// (waiting while all are busy); a listing reads on a connection of its own,
// so that one sent to a slow client keeps no read waiting. Database failures
// of the operations print one line with the database's message; only the
// JSON library's errors leave them as exceptions. Rows written from outside
// while it runs are seen at once: a key's row read again is taken from
// memory only while no commit has happened since (see RowCache).
class Database final : public Index {
 public:
  // Opens or creates the file and brings its schema to version 1; a file of
  // a newer version is left untouched. Throws std::runtime_error saying what
  // failed.
  explicit Database(const std::filesystem::path& path, std::size_t max_readers = 64);
  ~Database() override;

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Writes: true once committed and synced.
  bool insert(const IndexRow& row);
  bool remove(const std::string& label_tag);
  // The hash and metadata of `row` under `label_tag`.
  bool update(const std::string& label_tag, const IndexRow& row);
  // Creates the key's row or replaces it whole when the condition holds.
  // Writes that arrive while a commit runs share the next transaction and
  // its sync, each condition decided in turn inside it; each call returns
  // once its own row is committed, refused or failed.
  WriteOutcome write_row(const IndexRow& row, const WriteCondition& condition) override;
  // True when the index answers a trivial read of its table; false when it
  // cannot be read (locked, damaged, gone).
  bool ping() override;

  // The key's row as stored; `row` is filled only when found.
  Lookup get(const std::string& label_tag, IndexRow& row);
  // The key's hash text, without reading the metadata.
  Lookup get_hash(const std::string& label_tag, std::string& hash) override;
  // The key's hash text and its metadata document as stored, unparsed.
  Lookup get_hash_and_metadata(const std::string& label_tag, std::string& hash, std::string& metadata) override;
  // Replaces `rows` with at most `limit` rows whose keys follow `after`, in
  // key order. False when the read failed.
  bool page(const std::string& after, std::size_t limit, std::vector<IndexRow>& rows) override;
  // Every key and hash as one snapshot; nullptr when it cannot be read.
  std::unique_ptr<Listing> list();
  // The same snapshot for the service.
  std::optional<KeyListing> list_keys() override;

  // The newest schema version this program knows.
  static constexpr int current_version = 1;

 private:
  friend class Listing;
  struct PendingWrite;

  std::unique_ptr<IndexConnection> take_reader();
  void return_reader(std::unique_ptr<IndexConnection> reader);
  // Reads as many text columns as `columns` holds from the row of the key.
  Lookup read_by_key(int statement, const std::string& label_tag, std::vector<std::string>& columns);
  void commit_batch(const std::vector<PendingWrite*>& batch);
  bool run_alone(int statement, const std::vector<std::string>& texts);

  bool createVersionTable();
  bool getVersion(int& version);
  bool setVersion(int version);
  bool migrate(int from_version, int to_version);
  void createObjectsTable();

  std::filesystem::path db_path;
  std::mutex writer_mutex;
  std::unique_ptr<IndexConnection> writer;  // guarded by writer_mutex: one transaction at a time

  std::mutex queue_mutex;
  std::condition_variable batch_done;  // with queue_mutex
  std::vector<PendingWrite*> queue;    // guarded by queue_mutex
  bool committing = false;             // guarded by queue_mutex

  std::unique_ptr<LogHeaderWatch> log_watch;  // through the writer's mapping, set once the schema is in place
  RowCache cached_rows;

  std::size_t max_readers;
  std::mutex readers_mutex;
  std::condition_variable reader_returned;                     // with readers_mutex
  std::vector<std::unique_ptr<IndexConnection>> idle_readers;  // guarded by readers_mutex
  std::size_t open_readers = 0;                                // guarded by readers_mutex: idle and lent out
};

}  // namespace crateward
