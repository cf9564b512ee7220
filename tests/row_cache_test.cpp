// The rows the index keeps in memory: served only while no commit has
// happened, from this process or another, since they were read.

#include "index/row_cache.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "index/database.h"
#include "programs.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using crateward::Database;
using crateward::IndexRow;
using crateward::LogHeaderWatch;
using crateward::LogState;
using crateward::Lookup;
using crateward::RowCache;
using crateward::testing::ScratchDir;

LogState state_of(std::uint32_t n) {
  LogState state{};
  state[0] = 3007000;
  state[2] = n;
  return state;
}

// Runs `sql` on a connection of its own, in this process or, with
// `in_shell`, in the sqlite3 shell; throws when it fails.
void run_sql(const fs::path& index, const std::string& sql, bool in_shell = false) {
  if (in_shell) {
    crateward::testing::run_or_throw({"sqlite3", "-cmd", ".timeout 5000", index.string(), sql});
    return;
  }
  sqlite3* db = nullptr;
  const bool opened = sqlite3_open(index.c_str(), &db) == SQLITE_OK;
  sqlite3_busy_timeout(db, 5000);
  const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!ran) throw std::runtime_error("failed: " + sql);
}

TEST(RowCache, RowsAreServedOnlyUnderTheStateTheyWereReadIn) {
  RowCache cache;
  std::string hash, metadata;
  cache.keep("a:1", state_of(1), "11", "{}");
  EXPECT_TRUE(cache.find("a:1", state_of(1), hash, metadata));
  EXPECT_EQ(hash, "11");
  EXPECT_EQ(metadata, "{}");
  EXPECT_FALSE(cache.find("a:1", state_of(2), hash, metadata)) << "a commit happened since";
  EXPECT_FALSE(cache.find("b:1", state_of(1), hash, metadata));
  // A row kept under a later state drops the rows of the earlier one.
  cache.keep("a:1", state_of(2), "22", "{}");
  EXPECT_FALSE(cache.find("a:1", state_of(1), hash, metadata));
  EXPECT_TRUE(cache.find("a:1", state_of(2), hash, metadata));
  EXPECT_EQ(hash, "22");
}

TEST(RowCache, KeepsNoMoreThanItsBound) {
  constexpr std::size_t bound = 64 * 1024;
  RowCache cache(bound);
  const std::string document(1024, 'm');
  for (int i = 0; i < 1000; ++i) cache.keep("k:" + std::to_string(i), state_of(1), "1", document);
  int kept = 0;
  std::string hash, metadata;
  for (int i = 0; i < 1000; ++i) kept += cache.find("k:" + std::to_string(i), state_of(1), hash, metadata);
  EXPECT_GT(kept, 0);
  EXPECT_LE(static_cast<std::size_t>(kept) * document.size(), bound);
  // A row larger than a share of the bound is never kept.
  cache.keep("big:1", state_of(1), "1", std::string(bound, 'm'));
  EXPECT_FALSE(cache.find("big:1", state_of(1), hash, metadata));
}

// A connection of the test's own, opened and read so that it maps the
// shared memory of a database in WAL mode.
class Connection {
 public:
  explicit Connection(const fs::path& index) {
    if (sqlite3_open(index.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot read " + index.string());
    }
  }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db; }

 private:
  sqlite3* db = nullptr;
};

// The header moves with every commit, whoever makes it, and with nothing
// else.
TEST(LogHeaderWatch, StateMovesWithEveryCommitOfAnyProcess) {
  ScratchDir scratch;
  const fs::path index = scratch / "index.db";
  Database db(index);
  const Connection connection(index);
  LogHeaderWatch watch(connection.get());
  ASSERT_TRUE(watch.watching());
  std::vector<LogState> seen;
  auto now = [&] {
    const std::optional<LogState> state = watch.state();
    EXPECT_TRUE(state) << "no commit is under way";
    return state.value_or(LogState{});
  };
  seen.push_back(now());
  std::string hash;
  EXPECT_EQ(db.get_hash("none:1", hash), Lookup::missing);
  EXPECT_EQ(now(), seen.back()) << "a read commits nothing";
  ASSERT_TRUE(db.update_or_insert(IndexRow{"a:1", "1", "{}"}));
  seen.push_back(now());
  run_sql(index, "UPDATE objects SET hash = '2';");
  seen.push_back(now());
  run_sql(index, "UPDATE objects SET hash = '3';", true);
  seen.push_back(now());
  // The log folded back and begun again from its start.
  run_sql(index, "PRAGMA wal_checkpoint(TRUNCATE);", true);
  run_sql(index, "UPDATE objects SET hash = '4';", true);
  seen.push_back(now());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]) << "commit " << i << " against " << j;
  }
  EXPECT_EQ(db.get_hash("a:1", hash), Lookup::found);
  EXPECT_EQ(hash, "4");
}

TEST(LogHeaderWatch, ADatabaseNotInWalModeIsNotWatched) {
  ScratchDir scratch;
  const fs::path index = scratch / "rollback.db";
  run_sql(index, "CREATE TABLE t (x);");
  const Connection connection(index);
  EXPECT_FALSE(LogHeaderWatch(connection.get()).watching());
  EXPECT_FALSE(fs::exists(index.string() + "-shm")) << "no shared memory was opened for it";
}

// Every read that begins after a write has returned, the service's own
// or another process's, sees that write or a later one, while reads run
// side by side with the writes.
TEST(RowCache, ReadsAfterAWriteSeeItWhoeverWroteIt) {
  ScratchDir scratch;
  const fs::path index = scratch / "index.db";
  Database db(index);
  ASSERT_TRUE(db.update_or_insert(IndexRow{"own:1", "0", "{}"}));
  ASSERT_TRUE(db.update_or_insert(IndexRow{"outside:1", "0", "{}"}));
  constexpr int writes = 120;
  std::atomic<int> own_written{0}, outside_written{0}, stale{0}, reads{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        for (auto [key, written] : {std::pair{"own:1", &own_written}, std::pair{"outside:1", &outside_written}}) {
          const int at_least = written->load();
          std::string hash;
          if (db.get_hash(key, hash) != Lookup::found || std::stoi(hash) < at_least) ++stale;
          ++reads;
        }
      }
    });
  }
  std::thread outside([&] {
    for (int i = 1; i <= writes; ++i) {
      run_sql(index, "UPDATE objects SET hash = '" + std::to_string(i) + "' WHERE label_tag = 'outside:1';",
              i % 4 == 0);
      outside_written = i;
    }
  });
  for (int i = 1; i <= writes; ++i) {
    ASSERT_TRUE(db.update_or_insert(IndexRow{"own:1", std::to_string(i), "{}"}));
    own_written = i;
  }
  outside.join();
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0) << "of " << reads.load() << " reads";
  std::string hash, metadata;
  ASSERT_EQ(db.get_hash_and_metadata("outside:1", hash, metadata), Lookup::found);
  EXPECT_EQ(hash, std::to_string(writes));
  ASSERT_EQ(db.get_hash_and_metadata("own:1", hash, metadata), Lookup::found);
  EXPECT_EQ(hash, std::to_string(writes));
}

}  // namespace
