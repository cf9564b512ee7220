#include "index/row_cache.h"

#include <functional>

#include <sqlite3.h>

#include "index/sqlite_statement.h"

namespace crateward {

namespace {

// The header's two copies of 12 words each, at the start of the first
// region of the shared memory, which SQLite maps in regions of 32 KiB.
constexpr std::size_t header_words = std::tuple_size_v<LogState>;
constexpr int region_bytes = 32 * 1024;
// The first word of a copy: the layout's version, the one every SQLite
// since 3.7.0 writes.
constexpr std::uint32_t known_layout = 3007000;
// The fourth word's low byte (on this little-endian layout): set once the
// header is initialised.
constexpr std::size_t init_word = 3;

constexpr std::size_t shard_count = 16;
// Room a row takes beside its texts: its node, key and strings.
constexpr std::size_t row_overhead = 128;

// Read as SQLite's own readers do, one copy after the other, with each word
// loaded whole: another process may be rewriting them.
std::uint32_t load(const volatile std::uint32_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

// Asked before the shared memory is: mapping it would open it for a
// database in another journal mode, and nothing would unmap it.
bool in_wal_mode(sqlite3* connection) {
  SqliteStatement journal_mode(connection, "PRAGMA main.journal_mode;");
  return journal_mode && journal_mode.step() == SQLITE_ROW &&
         sqlite3_stricmp(journal_mode.text(0).c_str(), "wal") == 0;
}

}  // namespace

LogHeaderWatch::LogHeaderWatch(sqlite3* connection) {
  if (!in_wal_mode(connection)) return;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return;
  }
  // The region the connection has mapped already; nothing is extended.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, region_bytes, 0, &region) != SQLITE_OK || !region) return;
  const auto* words = static_cast<const volatile std::uint32_t*>(region);
  if (load(words) == known_layout) header = words;
}

std::optional<LogState> LogHeaderWatch::state() const {
  if (!header) return std::nullopt;
  LogState first{};
  for (std::size_t i = 0; i < header_words; ++i) first[i] = load(header + i);
  for (std::size_t i = 0; i < header_words; ++i) {
    if (load(header + header_words + i) != first[i]) return std::nullopt;
  }
  if (first[0] != known_layout || (first[init_word] & 0xff) == 0) return std::nullopt;
  return first;
}

RowCache::RowCache(std::size_t max_bytes) : max_shard_bytes(max_bytes / shard_count), shards(shard_count) {}

RowCache::Shard& RowCache::shard_for(const std::string& label_tag) {
  return shards[std::hash<std::string>{}(label_tag) % shards.size()];
}

bool RowCache::find(const std::string& label_tag, const LogState& state, std::string& hash,
                    std::string& metadata) {
  Shard& shard = shard_for(label_tag);
  const std::lock_guard<std::mutex> lock(shard.mutex);
  if (shard.state != state) return false;
  const auto row = shard.rows.find(label_tag);
  if (row == shard.rows.end()) return false;
  hash = row->second.hash;
  metadata = row->second.metadata;
  return true;
}

void RowCache::keep(const std::string& label_tag, const LogState& state, const std::string& hash,
                    const std::string& metadata) {
  const std::size_t size = label_tag.size() + hash.size() + metadata.size() + row_overhead;
  if (size > max_shard_bytes) return;
  Shard& shard = shard_for(label_tag);
  const std::lock_guard<std::mutex> lock(shard.mutex);
  // Rows of another state, older or (from a slower reader) newer, go whole:
  // one state at a time keeps the check a single comparison.
  if (shard.state != state || shard.bytes + size > max_shard_bytes) {
    shard.rows.clear();
    shard.bytes = 0;
    shard.state = state;
  }
  if (shard.rows.try_emplace(label_tag, Row{hash, metadata}).second) shard.bytes += size;
}

}  // namespace crateward
