// Rows of the index kept in memory, valid only while the index is unchanged.
// SQLite makes every read pay for a lock on the log's shared memory, about a
// third of a small GET by key; a row read again while no commit has happened,
// from this process or any other, is answered from here instead.
//
// Whether a commit happened is read from the header of the log's index, in
// the shared memory SQLite maps from "index.db-shm" and rewrites at every
// commit by any connection of any process (both copies of it, the second
// first); its layout is the one all SQLite versions share so that they can
// use one database together. A row is kept only when the header was the
// same, and settled, before and after its read, and served only while the
// header still is: a row changed from outside is seen by the next read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace crateward {

// The settled header of the log's index: a different value after every
// commit.
using LogState = std::array<std::uint32_t, 12>;

// A view of the header through a connection's own mapping of the shared
// memory (the file is never opened again here: closing another descriptor
// of it would drop the locks SQLite holds on it). Without one (a database
// not in WAL mode, a layout this code does not know) every state is
// unknown. Must not outlive the connection.
class LogHeaderWatch {
 public:
  explicit LogHeaderWatch(sqlite3* connection);

  // The header now; nullopt while a commit rewrites it, or without a view.
  std::optional<LogState> state() const;
  bool watching() const { return header != nullptr; }

 private:
  const volatile std::uint32_t* header = nullptr;  // both copies
};

// The hash and metadata of keys, each kept under the log state it was read
// in. Bounded to `max_bytes` in all; thread-safe.
class RowCache {
 public:
  explicit RowCache(std::size_t max_bytes = default_max_bytes);

  // True, with the row, when it was kept under `state`.
  bool find(const std::string& label_tag, const LogState& state, std::string& hash, std::string& metadata);
  // Keeps the row read under `state`; rows kept under another state go.
  void keep(const std::string& label_tag, const LogState& state, const std::string& hash,
            const std::string& metadata);

  static constexpr std::size_t default_max_bytes = std::size_t{16} << 20;

 private:
  struct Row {
    std::string hash;
    std::string metadata;
  };
  struct Shard {
    std::mutex mutex;
    LogState state{};                           // guarded by mutex: what every row was read under
    std::unordered_map<std::string, Row> rows;  // guarded by mutex
    std::size_t bytes = 0;                      // guarded by mutex
  };
  Shard& shard_for(const std::string& label_tag);

  std::size_t max_shard_bytes;
  std::vector<Shard> shards;
};

}  // namespace crateward
