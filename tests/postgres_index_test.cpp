// The PostgreSQL index against the real server that scripts/cluster/engines
// runs. Each test gets a schema of its own (through the connection's
// search_path), so that it starts from an empty index.
#include "index/postgres_index.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "engines.h"

namespace crateward {
namespace {

using testing::engine_setting;
using testing::engines_command;

// Writes two lower-case digits for each byte, high half first, so the byte 0xc3 becomes "c3". The
// unsigned loop variable keeps c >> 4 between 0 and 15; a signed char would index before the table
// for bytes from 0x80 on. Tests compare in this form so that a failure shows bytes a terminal
// would hide.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

// The constructor commits a new schema before the test body runs, and the destructor drops it
// after the body's own PostgresIndex objects are gone. Index and helpers connect through url() or
// named_url(), so their unqualified table names resolve in that schema.
class PostgresIndexTest : public ::testing::Test {
 protected:
  PostgresIndexTest() {
    // One generator serves the whole process, so successive tests draw different numbers. The
    // random seed keeps test processes that share a server from choosing the same schema names.
    static std::mt19937_64 random{std::random_device{}()};
    schema = "test_" + std::to_string(random());
    pqxx::connection connection(engine_setting("PG_URL"));
    pqxx::work work(connection);
    work.exec("CREATE SCHEMA " + schema);
    // The schema has to be committed here, because the index and sql() work on other connections
    // and would not see it before.
    work.commit();
  }
  ~PostgresIndexTest() override {
    // A destructor is noexcept by default, so an exception leaving it would end the whole test
    // program. It is reported as a failure of this test instead.
    try {
      pqxx::connection connection(engine_setting("PG_URL"));
      pqxx::work work(connection);
      // CASCADE takes the tables inside along; without it the server refuses to drop a schema that
      // is not empty.
      work.exec("DROP SCHEMA " + schema + " CASCADE");
      work.commit();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "dropping " << schema << ": " << error.what();
    }
  }

  // The connection string with this test's schema first in the search path.
  std::string url() const { return engine_setting("PG_URL") + " options='-csearch_path=" + schema + "'"; }

  // Runs SQL beside the index, on a connection of the test's own.
  pqxx::result sql(const std::string& statement) {
    // Each call opens and commits on its own connection, so it sees what the index has committed,
    // and its own changes are visible to the index once it returns. The result keeps its rows
    // after the connection is closed.
    pqxx::connection connection(url());
    pqxx::work work(connection);
    pqxx::result result = work.exec(statement);
    work.commit();
    return result;
  }

  // The connection string of an index whose connections the test can find
  // by their application name, the schema's.
  std::string named_url() const { return url() + " application_name=" + schema; }

  // The server processes serving the connections of named_url().
  std::vector<pid_t> backends() {
    std::vector<pid_t> pids;
    // sql() connects with url(), which carries no application name, so the connection asking is
    // not among those counted. The view covers the whole server; the schema's random name picks
    // out this test's connections.
    for (const auto& row : sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" + schema + "'")) {
      pids.push_back(row[0].as<pid_t>());
    }
    return pids;
  }

  // Waits (up to `patience`) until `count` connections of named_url() are open.
  bool backends_become(std::size_t count, std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + patience;
    // The count is compared before the clock, so it is checked at least once even with no patience
    // left. Each round opens a short connection of its own through backends().
    while (backends().size() != count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::size_t rows_of(const std::string& key) {
    // Quoting is a method of a connection, hence the temporary one. count(*) gives exactly one row
    // even when nothing matches, so [0][0] exists for an absent key too.
    return sql("SELECT count(*) FROM objects WHERE label_tag = " + pqxx::connection(url()).quote(key))[0][0]
        .as<std::size_t>();
  }

  // Has the form test_ and up to 20 digits. Lower case and digits need no quoting as an
  // identifier, and the same text matches when compared as a string with table_schema.
  std::string schema;
};

TEST_F(PostgresIndexTest, FreshIndexIsAtVersionOne) {
  PostgresIndex index(url());
  const pqxx::result versions = sql("SELECT version FROM version_info");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0][0].as<int>(), 1);
  // The key column sorts bytewise whatever the database's collation.
  EXPECT_EQ(sql("SELECT collation_name FROM information_schema.columns WHERE table_schema = '" + schema +
                "' AND table_name = 'objects' AND column_name = 'label_tag'")[0][0]
                .as<std::string>(),
            "C");
  // Opening an index that already exists must not add a second version row.
  PostgresIndex again(url());
  EXPECT_EQ(sql("SELECT count(*) FROM version_info")[0][0].as<int>(), 1);
}

TEST_F(PostgresIndexTest, NewerVersionIsRefusedUntouched) {
  // Only the version table exists beforehand. The later check that there is no objects table
  // therefore shows that the refusal came before any table was created.
  sql("CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (2)");
  try {
    PostgresIndex index(url());
    // FAIL() returns from the test at once, so a wrongly opened index is not followed by the
    // checks below.
    FAIL() << "a newer index was opened";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "index version 2 is newer than this program supports (1)");
  }
  EXPECT_EQ(sql("SELECT version FROM version_info")[0][0].as<int>(), 2);
  EXPECT_TRUE(sql("SELECT 1 FROM information_schema.tables WHERE table_schema = '" + schema +
                  "' AND table_name = 'objects'")
                  .empty());
}

TEST_F(PostgresIndexTest, OlderVersionIsBroughtToOne) {
  // Starts from a version table alone, with no objects table, and a number below the supported
  // one.
  sql("CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (0)");
  PostgresIndex index(url());
  EXPECT_EQ(sql("SELECT version FROM version_info")[0][0].as<int>(), 1);
}

TEST_F(PostgresIndexTest, ProcessesStartingTogetherShareOneSchema) {
  std::vector<std::future<bool>> starts;
  for (int i = 0; i < 8; ++i) {
    // launch::async gives each start a thread of its own. With the default policy the starts might
    // be deferred and run one after another in get(), and nothing would race.
    starts.push_back(std::async(std::launch::async, [this] {
      PostgresIndex index(url(), 1);
      return true;
    }));
  }
  // get() rethrows what a constructor threw on its thread, so a start that lost the race and
  // failed cannot go unnoticed.
  for (auto& start : starts) EXPECT_TRUE(start.get());
  EXPECT_EQ(sql("SELECT count(*) FROM version_info")[0][0].as<int>(), 1);
}

TEST_F(PostgresIndexTest, RowRoundTripsWithMetadataTextUnchanged) {
  PostgresIndex index(url());
  // Texts a JSON type would rewrite: member order, spacing, escapes, numbers.
  const std::vector<std::string> documents = {
      R"({"b":1,"a":2})",
      "{ \"spaced\" :\t[1, 2 ,3] }\n",
      R"({"escaped":"\u00fc\n","raw":"ü€😀"})",
      R"({"big":123456789012345678901234567890,"float":1.0e+00,"dup":1,"dup":2})",
      "",
  };
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(documents[i]);
    // Key and hash differ for each document: the first is label:0 with hash 1000, the second
    // label:1 with 1001. A lookup that returned another document's row would show.
    const IndexRow written{"label:" + std::to_string(i), std::to_string(1000 + i), documents[i]};
    ASSERT_TRUE(index.update_or_insert(written));
    IndexRow read;
    ASSERT_EQ(index.get(written.label_tag, read), Lookup::found);
    EXPECT_EQ(read.label_tag, written.label_tag);
    EXPECT_EQ(read.hash, written.hash);
    // Compared as hex so that a changed tab, newline or escape can be told apart in the failure
    // message.
    EXPECT_EQ(hex(read.metadata), hex(written.metadata));
  }
}

TEST_F(PostgresIndexTest, MissingKeyIsMissing) {
  PostgresIndex index(url());
  // The row is filled beforehand so that a lookup which clears or overwrites its output on a miss
  // is noticed.
  IndexRow row{"untouched", "untouched", "untouched"};
  EXPECT_EQ(index.get("nobody:1", row), Lookup::missing);
  EXPECT_EQ(row.hash, "untouched");
}

TEST_F(PostgresIndexTest, ReplacementKeepsOneRow) {
  PostgresIndex index(url());
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "111", R"({"v":1})"}));
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "222", R"({"v":2})"}));
  IndexRow row;
  ASSERT_EQ(index.get("pkg:1", row), Lookup::found);
  EXPECT_EQ(row.hash, "222");
  EXPECT_EQ(row.metadata, R"({"v":2})");
  EXPECT_EQ(rows_of("pkg:1"), 1u);
}

// A writer that commits after another one waited on the row wins, whichever
// of the two began first.
TEST_F(PostgresIndexTest, LastCommitterWins) {
  PostgresIndex index(url());
  // The row must exist first: the UPDATE below locks rows it finds, and with none there would be
  // nothing for the second writer to wait on.
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "0", "{}"}));

  pqxx::connection held_connection(url());
  pqxx::work held(held_connection);
  held.exec("UPDATE objects SET hash = 'held' WHERE label_tag = 'pkg:1'");  // holds the row lock
  // This write begins after the held one and reaches the same row. Had the index not waited, the
  // future would be ready well within the 500 ms below.
  auto later = std::async(std::launch::async, [&] { return index.update_or_insert({"pkg:1", "later", "{}"}); });
  // The index's write waits for the row until the held transaction commits.
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  // Releases the row lock, and the waiting write then replaces 'held' with 'later'. It has to come
  // before later.get(), which would otherwise wait for a write that is itself waiting for this
  // transaction.
  held.commit();
  ASSERT_TRUE(later.get());
  IndexRow row;
  ASSERT_EQ(index.get("pkg:1", row), Lookup::found);
  EXPECT_EQ(row.hash, "later");
  EXPECT_EQ(rows_of("pkg:1"), 1u);
}

TEST_F(PostgresIndexTest, ConcurrentReplacementEndsWithOneRowOfOneWriter) {
  constexpr int writers = 16;
  constexpr int writes = 50;
  PostgresIndex index(url(), 8);
  // Holds the threads back until they have all been created, so that their writes overlap instead
  // of the first thread finishing early.
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < writes; ++i) {
        // Names writer and round, as in 3-49 for the last write of writer 3. The metadata repeats
        // the writer, so the two columns can be checked against each other.
        const std::string hash = std::to_string(w) + "-" + std::to_string(i);
        if (!index.update_or_insert({"shared:1", hash, R"({"writer":)" + std::to_string(w) + "}"})) ++failures;
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows_of("shared:1"), 1u);
  IndexRow row;
  ASSERT_EQ(index.get("shared:1", row), Lookup::found);
  // Each writer's last write is its final one; the row is one writer's last.
  const std::string writer = row.hash.substr(0, row.hash.find('-'));
  // With 50 writes the surviving hash must end in -49. A hash such as 3-20 would mean that an
  // earlier write of a thread landed after a later one of the same thread.
  EXPECT_EQ(row.hash, writer + "-" + std::to_string(writes - 1));
  // Hash and metadata must name the same writer; a mixture would mean that two writes had been
  // merged into one row.
  EXPECT_EQ(row.metadata, R"({"writer":)" + writer + "}");
}

// Of creates of one key from many connections at once, exactly one is
// written; the others are told the key exists.
TEST_F(PostgresIndexTest, RacingCreatesWriteOnce) {
  constexpr int writers = 16;
  constexpr int keys = 10;
  PostgresIndex index(url(), 8);
  WriteCondition create;
  create.must_be_absent = true;
  std::atomic<bool> go{false};
  // Sized in full before the threads start. Each thread assigns only its own element [k][w], so no
  // lock is needed, and the joins make the values visible here. A slot never filled counts as
  // failed.
  std::vector<std::vector<WriteOutcome>> outcomes(keys, std::vector<WriteOutcome>(writers, WriteOutcome::failed));
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int k = 0; k < keys; ++k) {
        outcomes[k][w] = index.write_row({"once:" + std::to_string(k), std::to_string(w), "{}"}, create);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int k = 0; k < keys; ++k) {
    const auto& of_key = outcomes[k];
    EXPECT_EQ(std::count(of_key.begin(), of_key.end(), WriteOutcome::written), 1) << k;
    EXPECT_EQ(std::count(of_key.begin(), of_key.end(), WriteOutcome::key_exists), writers - 1) << k;
    // The position in the vector is the writer's number, and that number was written as the hash.
    // If element 5 says written, the stored hash must be "5"; anything else means a writer was
    // told the wrong outcome.
    const auto winner = std::find(of_key.begin(), of_key.end(), WriteOutcome::written) - of_key.begin();
    std::string hash;
    ASSERT_EQ(index.get_hash("once:" + std::to_string(k), hash), Lookup::found);
    EXPECT_EQ(hash, std::to_string(winner));
  }
}

// Read, then write the next value only if the key still names what was
// read: no increment is lost, whichever connection makes it, and a write
// against a value read before another's is refused as changed.
TEST_F(PostgresIndexTest, IfMatchWritesLoseNoUpdate) {
  constexpr int writers = 8;
  constexpr int attempts = 25;
  PostgresIndex index(url(), 8);
  ASSERT_TRUE(index.update_or_insert({"counter:1", "0", "{}"}));
  std::atomic<int> written{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < attempts; ++i) {
        std::string current;
        if (index.get_hash("counter:1", current) != Lookup::found) {
          ++failed;
          continue;
        }
        WriteCondition unchanged;
        // The write is allowed only while the stored hash is still the one just read. If two
        // threads read 7 and one stores 8, the other's condition no longer holds and it gets
        // key_changed.
        unchanged.one_of = std::vector<std::string>{current};
        const std::string next = std::to_string(std::stoi(current) + 1);
        const WriteOutcome outcome = index.write_row({"counter:1", next, "{}"}, unchanged);
        // A refused attempt is not repeated; the thread reads afresh in its next round. So
        // key_changed is an expected outcome here and counts neither as written nor as failed.
        if (outcome == WriteOutcome::written) {
          ++written;
        } else if (outcome != WriteOutcome::key_changed) {
          ++failed;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  std::string final_value;
  ASSERT_EQ(index.get_hash("counter:1", final_value), Lookup::found);
  // The counter starts at 0 and each successful write adds one to the value it replaced, so it
  // must equal the number of successes. A lost update would leave it lower.
  EXPECT_EQ(final_value, std::to_string(written.load()));
  // Without this check, a run in which every write was refused would pass with 0 equal to 0.
  EXPECT_GT(written.load(), 0);
  // A key that does not exist has changed for If-Match, and is missing for
  // If-Match: *.
  WriteCondition any;
  any.must_exist = true;
  EXPECT_EQ(index.write_row({"absent:1", "1", "{}"}, any), WriteOutcome::key_missing);
  WriteCondition stale;
  stale.one_of = std::vector<std::string>{"1"};
  EXPECT_EQ(index.write_row({"absent:1", "1", "{}"}, stale), WriteOutcome::key_changed);
  // Neither refused write may have created the key.
  EXPECT_EQ(rows_of("absent:1"), 0u);
}

// Keys with upper and lower case, punctuation and several-byte characters,
// so that bytewise order differs from a language's collation.
std::vector<std::string> mixed_keys(std::size_t count, std::uint64_t seed) {
  static const std::vector<std::string> pieces = {"a", "B", "z", "Z", "_", "-", ".", ":", "0", "9",
                                                  "é", "€", "😀", "ß", "A", "b"};
  // A fixed seed gives the same set of keys on each run, so a failure can be repeated.
  std::mt19937_64 random(seed);
  std::set<std::string> keys;
  // The set drops duplicates, so the loop runs until there are count different keys, not for count
  // rounds.
  while (keys.size() < count) {
    std::string key;
    // Counts pieces, 1 to 12 of them, not bytes: some pieces are several bytes long.
    const std::size_t length = 1 + random() % 12;
    for (std::size_t i = 0; i < length; ++i) key += pieces[random() % pieces.size()];
    keys.insert(key + ":" + std::to_string(random() % 1000));
  }
  std::vector<std::string> shuffled(keys.begin(), keys.end());
  // The set hands its keys over in byte order. Without the shuffle, a listing that merely followed
  // insertion order could pass as a sorted one.
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  return shuffled;
}

// Inserts rows beside the index, many to a statement.
void insert_directly(const std::string& url, const std::vector<std::string>& keys) {
  // The objects table must already exist, so callers construct a PostgresIndex first, and they
  // pass url() so that the search path leads to the test's schema.
  pqxx::connection connection(url);
  pqxx::work work(connection);
  // Puts 1000 rows into each statement, so 100000 keys take 100 statements and 50 keys take one.
  // All of them belong to one transaction and appear together.
  for (std::size_t start = 0; start < keys.size(); start += 1000) {
    std::string statement = "INSERT INTO objects (label_tag, hash, metadata) VALUES ";
    for (std::size_t i = start; i < std::min(keys.size(), start + 1000); ++i) {
      if (i > start) statement += ",";
      // The hash is the key's position in the vector as given, before the caller sorts it.
      statement += "(" + work.quote(keys[i]) + ",'" + std::to_string(i) + "','{}')";
    }
    work.exec(statement);
  }
  work.commit();
}

TEST_F(PostgresIndexTest, HundredThousandKeysAreListedInByteOrderOnce) {
  PostgresIndex index(url());
  std::vector<std::string> keys = mixed_keys(100000, 7);
  insert_directly(url(), keys);
  // std::string compares as unsigned bytes (memcmp order).
  std::sort(keys.begin(), keys.end());

  std::vector<std::string> listed;
  listed.reserve(keys.size());
  ASSERT_TRUE(index.list([&](const IndexRow& row) {
    listed.push_back(row.label_tag);
    return true;
  }));
  // Asserted before the loop, which reads both vectors at the same positions.
  ASSERT_EQ(listed.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(hex(listed[i]), hex(keys[i])) << "position " << i;
  }
}

TEST_F(PostgresIndexTest, ListingPagesAreSeamless) {
  PostgresIndex index(url());
  std::vector<std::string> keys = mixed_keys(50, 8);
  insert_directly(url(), keys);
  std::sort(keys.begin(), keys.end());
  // The sizes lie around the 50 keys: 7 and 49 each leave one key for a last page, 50 fills a page
  // exactly, 51 and 1000 are never filled, and 1 starts a new page for each key. A slip at a page
  // boundary would repeat or drop a key.
  for (const std::size_t page : {1u, 7u, 49u, 50u, 51u, 1000u}) {
    SCOPED_TRACE("page of " + std::to_string(page));
    std::vector<std::string> listed;
    ASSERT_TRUE(index.list(
        [&](const IndexRow& row) {
          listed.push_back(row.label_tag);
          return true;
        },
        page));
    EXPECT_EQ(listed, keys);
  }
  std::size_t seen = 0;
  // The callback returns true for the first two rows and false for the third, which is the first
  // row of the second page. Stopping on request still counts as a successful listing.
  EXPECT_TRUE(index.list([&](const IndexRow&) { return ++seen < 3; }, 2));
  EXPECT_EQ(seen, 3u);
}

TEST_F(PostgresIndexTest, ListingWhileKeysArriveNeverRepeatsOrGoesBack) {
  PostgresIndex index(url());
  insert_directly(url(), mixed_keys(3000, 9));
  std::vector<std::string> listed;
  std::size_t added = 0;
  ASSERT_TRUE(index.list(
      [&](const IndexRow& row) {
        listed.push_back(row.label_tag);
        // Keys before and after the reading position appear as it goes.
        if (listed.size() % 100 == 0) {
          // Extending the current key gives one that sorts directly or soon after it, ahead of the
          // reading position, so the listing may still come to it.
          index.update_or_insert({row.label_tag + "~after", "1", "{}"});
          // "!" sorts before every character mixed_keys() can begin with, so these keys always
          // fall behind the reading position and a listing that went back would show them.
          index.update_or_insert({"!" + std::to_string(added++), "1", "{}"});
        }
        return true;
      },
      64));
  for (std::size_t i = 1; i < listed.size(); ++i) {
    // Strictly less, so that a repeated key fails as well as one out of order.
    ASSERT_LT(listed[i - 1], listed[i]) << "position " << i;
  }
  // A lower bound only: the 3000 keys present from the start must be listed, and some of the keys
  // added on the way may be too.
  EXPECT_GE(listed.size(), 3000u);
}

TEST_F(PostgresIndexTest, RestartedServerFailsThenRecovers) {
  PostgresIndex index(url(), 4);
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "1", "{}"}));
  IndexRow row;
  ASSERT_EQ(index.get("pkg:1", row), Lookup::found);

  ASSERT_TRUE(engines_command("stop-postgres"));
  ::testing::internal::CaptureStderr();
  // Results are kept in variables and checked after the restart below. An assertion that returned
  // from here would leave the server stopped for the tests that follow.
  const Lookup while_down = index.get("pkg:1", row);
  const bool write_while_down = index.update_or_insert({"pkg:2", "2", "{}"});
  const bool list_while_down = index.list([](const IndexRow&) { return true; });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  const bool restarted = engines_command("start-postgres");

  EXPECT_EQ(while_down, Lookup::failed);
  EXPECT_FALSE(write_while_down);
  EXPECT_FALSE(list_while_down);
  // One line of log for each of the three failed calls.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 3) << errors;
  const std::string url_text = engine_setting("PG_URL");
  // Skips the nine characters of "password=" and takes the 32 that follow, which must not turn up
  // in the log.
  const std::string password = url_text.substr(url_text.find("password=") + 9, 32);
  EXPECT_EQ(errors.find(password), std::string::npos) << errors;

  ASSERT_TRUE(restarted);
  // The same index object has to serve again by itself, although the connections it had opened
  // died with the server.
  EXPECT_EQ(index.get("pkg:1", row), Lookup::found);
  EXPECT_TRUE(index.update_or_insert({"pkg:2", "2", "{}"}));
  EXPECT_EQ(index.get("pkg:2", row), Lookup::found);
}

TEST_F(PostgresIndexTest, KeyWithNulIsNeverAnotherKey) {
  PostgresIndex index(url());
  ASSERT_TRUE(index.update_or_insert({"a", "1", "{}"}));
  // The length is given because a constructor from a plain C string would stop at the NUL and make
  // the key "a".
  const std::string with_nul("a\0b", 3);
  IndexRow row;
  // Handed over as a C string, this key would end at its NUL and find the row of "a", which is
  // there for that reason.
  EXPECT_EQ(index.get(with_nul, row), Lookup::missing);

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(index.update_or_insert({with_nul, "2", "{}"}));
  EXPECT_FALSE(index.update_or_insert({"c", "3", std::string("{\"x\":\"\0\"}", 10)}));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;

  ASSERT_EQ(index.get("a", row), Lookup::found);
  EXPECT_EQ(row.hash, "1");
  EXPECT_EQ(index.get("c", row), Lookup::missing);
  // Neither refused write left a row behind, under a shortened key or otherwise.
  EXPECT_EQ(sql("SELECT count(*) FROM objects")[0][0].as<int>(), 1);
}

// Which byte strings a UTF8 database holds is asked of the server itself.
TEST_F(PostgresIndexTest, KeysThatAreNotUtf8AreMissingAndNeverWritten) {
  PostgresIndex index(url());
  const std::vector<std::string> keys = {
      "plain",          "\xc3\xa9",         "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
      "\xff",           "\xc0\x80",         "\xc3",             "\xe2\x82",         "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xe0\x80\xaf",   "\x80",             "a\xf8\x88\x80\x80\x80",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(hex(key));
    bool server_takes_it = true;
    try {
      // The key travels as hex digits, so the statement itself is plain ASCII and the server
      // judges nothing but the decoded bytes. A refusal arrives as data_exception; other errors
      // leave the loop and fail the test.
      sql("SELECT convert_from(decode('" + hex(key) + "', 'hex'), 'UTF8')");
    } catch (const pqxx::data_exception&) {
      server_takes_it = false;
    }
    ::testing::internal::CaptureStderr();
    const bool written = index.update_or_insert({key, "1", "{}"});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, server_takes_it) << errors;
    IndexRow row;
    // A key the server cannot hold must be answered as missing rather than failed, since no row
    // can have it.
    EXPECT_EQ(index.get(key, row), server_takes_it ? Lookup::found : Lookup::missing);
  }
}

// Stops the server processes of some connections (SIGSTOP) and lets them
// go on when destroyed: to their clients the database accepts and answers
// nothing, while the shared server goes on serving every other test.
class PausedBackends {
 public:
  // The process ids are the server's own, so the signals reach it only if it runs on the same
  // machine, under an account the test may signal.
  explicit PausedBackends(std::vector<pid_t> given) : pids(std::move(given)) {
    for (const pid_t pid : pids) ::kill(pid, SIGSTOP);
  }
  ~PausedBackends() {
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
  }
  // A copy would wake the processes when it was destroyed, while the original still counted on
  // their being stopped.
  PausedBackends(const PausedBackends&) = delete;
  PausedBackends& operator=(const PausedBackends&) = delete;

 private:
  std::vector<pid_t> pids;
};

// Expects the setting in the form password=..., with a value of 32 characters.
std::string password_of_engine() {
  const std::string url_text = engine_setting("PG_URL");
  return url_text.substr(url_text.find("password=") + 9, 32);
}

// The call returns true only for a correct answer, so the same function shows that the index works
// before the pause, fails during it and recovers after it. For the ping, 1000 ms plus the 1500 ms
// of slack is 2500, below its timeout of 5000: a ping that waited for the index's general deadline
// would fail.
struct PausedCall {
  const char* name;
  int timeout_ms;
  int bound_ms;  // what the call may wait: its deadline
  std::function<bool(PostgresIndex&)> call;
};

TEST_F(PostgresIndexTest, PausedServerFailsEveryCallWithinItsDeadlineThenRecovers) {
  const std::vector<PausedCall> calls = {
      {"key lookup", 800, 800, [](PostgresIndex& index) {
         std::string hash;
         return index.get_hash("pkg:1", hash) == Lookup::found && hash == "1";
       }},
      {"write", 800, 800, [](PostgresIndex& index) { return index.update_or_insert({"pkg:2", "2", "{}"}); }},
      {"page of keys", 800, 800, [](PostgresIndex& index) {
         std::vector<IndexRow> rows;
         return index.page("", 10, rows) && !rows.empty();
       }},
      {"listing", 800, 800, [](PostgresIndex& index) { return index.list_keys().has_value(); }},
      // The health check waits one second at most, whatever the deadline.
      {"ping", 5000, 1000, [](PostgresIndex& index) { return index.ping(); }},
  };
  for (const PausedCall& c : calls) {
    SCOPED_TRACE(c.name);
    PostgresIndex index(named_url(), PostgresLimits{.timeout_ms = c.timeout_ms});
    ASSERT_TRUE(index.update_or_insert({"pkg:1", "1", "{}"}));
    // Besides proving the call, this opens the connection it uses, so that backends() finds it
    // below and it is paused too. Without it the call might open a fresh, unpaused connection and
    // succeed.
    ASSERT_TRUE(c.call(index));
    const std::vector<pid_t> serving = backends();
    ASSERT_FALSE(serving.empty());
    std::string errors;
    bool answered = true;
    std::chrono::milliseconds waited{};
    {
      // Lives in this inner block so that the processes go on before the checks and the next case,
      // even if the call throws.
      PausedBackends paused(serving);
      ::testing::internal::CaptureStderr();
      const auto start = std::chrono::steady_clock::now();
      answered = c.call(index);
      waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      errors = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_FALSE(answered);
    // Some slack for a loaded machine, far less than an unbounded wait.
    EXPECT_LT(waited.count(), c.bound_ms + 1500) << "waited " << waited.count() << " ms";
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("PostgreSQL index: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("no answer before its deadline"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(password_of_engine()), std::string::npos) << errors;
    // The paused connection was closed; a new one serves.
    EXPECT_TRUE(c.call(index));
  }
}

// A loopback listener, on a port of its own.
struct Listener {
  // The port is left at zero, so the kernel picks a free one when binding, and getsockname() then
  // tells which. The conditions run from left to right and stop at the first failure, as each step
  // needs the one before.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST_F(PostgresIndexTest, ServerThatAcceptsAndNeverAnswersFailsTheConnectWithinItsDeadline) {
  const Listener listener;
  // The kernel completes the handshake; nothing ever reads or answers.
  const std::string silent = "host=127.0.0.1 port=" + std::to_string(listener.port) +
                             " dbname=crateward user=crateward sslmode=disable";
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    // The constructor itself connects, so the failure arrives as an exception and there is no
    // index to ask afterwards.
    PostgresIndex index(silent, PostgresLimits{.timeout_ms = 500});
  } catch (const std::runtime_error& thrown) {
    error = thrown.what();
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(error, "PostgreSQL index: cannot connect: no answer in time");
  EXPECT_LT(waited.count(), 500 + 1500) << "waited " << waited.count() << " ms";
}

TEST_F(PostgresIndexTest, ListingsWaitForAListingConnectionAtMostTheDeadlineAndNeverHoldUpLookups) {
  PostgresIndex index(named_url(), PostgresLimits{.timeout_ms = 500, .pool = 2, .listing_pool = 1});
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "1", "{}"}));
  // Takes the one connection that the listing pool may have and keeps it for as long as the object
  // lives.
  std::optional<KeyListing> held = index.list_keys();
  ASSERT_TRUE(held.has_value());
  ::testing::internal::CaptureStderr();
  const bool second = index.list_keys().has_value();
  std::vector<IndexRow> rows;
  // Reading a page draws on the listing pool as well, so it is refused like the second listing,
  // and each refusal writes one line.
  const bool page = index.page("", 10, rows);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(second);
  EXPECT_FALSE(page);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
  EXPECT_NE(errors.find("all 1 connections stayed busy"), std::string::npos) << errors;
  std::string hash;
  // Answered although the listing pool is exhausted, because lookups have connections of their
  // own.
  EXPECT_EQ(index.get_hash("pkg:1", hash), Lookup::found);
  // The held listing is whole, and once it ends its connection serves the next.
  std::string piece;
  while (held->next(piece, 1 << 16)) {
  }
  // One line for each key: the key, a comma, its hash and a newline. The text is still in piece
  // after the last next() has returned false.
  EXPECT_EQ(piece, "pkg:1,1\n");
  held.reset();
  // The temporary listing ends with this statement, which frees the single connection again for
  // the page below.
  EXPECT_TRUE(index.list_keys().has_value());
  EXPECT_TRUE(index.page("", 10, rows));
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(PostgresIndexTest, IdleConnectionsBeyondOnePerPoolAreClosed) {
  PostgresIndex index(named_url(), PostgresLimits{.listing_pool = 3, .idle_ms = 300});
  {
    std::vector<KeyListing> listings;
    // The listings are kept alive together so that each needs its own connection. With the one for
    // lookups that makes the four expected below.
    for (int i = 0; i < 3; ++i) {
      std::optional<KeyListing> listing = index.list_keys();
      ASSERT_TRUE(listing.has_value());
      listings.push_back(std::move(*listing));
    }
    EXPECT_EQ(backends().size(), 4u);
  }
  // The pool keeps the connection used last of each pool.
  EXPECT_TRUE(backends_become(2)) << backends().size() << " connections are open";
  // Five more idle periods, 1500 ms, pass without use. The last connection of each pool must
  // survive them, so the count stays at two.
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * 300));
  EXPECT_EQ(backends().size(), 2u);
  EXPECT_EQ(index.open_connections(), 1u);
  EXPECT_EQ(index.open_listing_connections(), 1u);
  EXPECT_TRUE(index.list_keys().has_value());
}

// Forwards connections to the database and records the type of every
// message that clients send after their startup message, as the frontend
// protocol frames them (a type byte, then a length that counts itself).
class MessageRecorder {
 public:
  explicit MessageRecorder(int server_port) : server_port(server_port), accepting([this] { accept_all(); }) {}
  ~MessageRecorder() {
    // The flag goes first so that both kinds of loop end. The accepting thread is joined next
    // because it adds to forwarding; only then is it certain that the loop over that vector meets
    // every thread.
    stopping = true;
    accepting.join();
    for (std::thread& thread : forwarding) thread.join();
  }
  int port() const { return listener.port; }
  std::string types() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Clears the recorded types only. Where each connection stands in its stream is kept in
  // forward(), so it can be called between messages of an open connection.
  void forget() {
    std::lock_guard lock(mutex);
    seen.clear();
  }

 private:
  void accept_all() {
    while (!stopping) {
      pollfd entry{listener.fd, POLLIN, 0};
      // Waits 50 ms at most, so that the thread notices stopping even when nobody connects.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) forwarding.emplace_back([this, client] { forward(client); });
    }
  }

  void forward(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(server_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string from_client;
      bool started = false;
      pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buffer[65536];
      while (!stopping) {
        if (::poll(entries, 2, 50) <= 0) continue;
        // Any event counts, a hang-up included: read() then returns 0 or an error and the loop
        // ends. If both sides are ready, the client goes first and the server's data waits for the
        // next round.
        const bool client_side = entries[0].revents != 0;
        const ssize_t got = ::read(client_side ? client : server, buffer, sizeof buffer);
        if (got <= 0 || ::write(client_side ? server : client, buffer, static_cast<std::size_t>(got)) != got) break;
        // This thread also carries the answers back, so a message is recorded before the server's
        // reply to it can reach the client. Once a lookup has returned, types() therefore holds
        // the messages it waited on.
        if (client_side) record(from_client.append(buffer, static_cast<std::size_t>(got)), started);
      }
    }
    ::close(server);
    ::close(client);
  }

  // Takes the whole messages from the front of `stream`.
  void record(std::string& stream, bool& started) {
    // The startup message has no type byte, just its four-byte length; later messages put one byte
    // before the length.
    const std::size_t header = started ? 5 : 4;
    while (stream.size() >= header) {
      const auto* length_bytes = reinterpret_cast<const unsigned char*>(stream.data() + header - 4);
      // The length is sent highest byte first and counts its own four bytes but not the type. A
      // Sync is the type byte and the length 4, so it takes five bytes in all.
      const std::size_t length = (std::size_t{length_bytes[0]} << 24) | (std::size_t{length_bytes[1]} << 16) |
                                 (std::size_t{length_bytes[2]} << 8) | length_bytes[3];
      const std::size_t whole = length + (started ? 1 : 0);
      // The rest of the message has not arrived yet. What is there stays in the stream, and the
      // next read is appended to it.
      if (stream.size() < whole) return;
      if (started) {
        std::lock_guard lock(mutex);
        seen += stream[0];
      }
      stream.erase(0, whole);
      started = true;
    }
  }

  Listener listener;
  int server_port;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string seen;  // guarded by mutex
  std::vector<std::thread> forwarding;
  // Declared last because members are initialised in this order: the thread starts at once and
  // uses the listener, the flag and the vector above.
  std::thread accepting;
};

TEST_F(PostgresIndexTest, KeyLookupIsOnePreparedStatementInOneRoundTrip) {
  const std::string engine = engine_setting("PG_URL");
  // Moves past the five characters of "port=". The number runs to the next space, or to the end of
  // the string if it is the last setting.
  const std::size_t at = engine.find("port=") + 5;
  MessageRecorder recorder(std::stoi(engine.substr(at, engine.find(' ', at) - at)));
  // Later settings win; in clear text, so that the messages can be read.
  PostgresIndex index(url() + " host=127.0.0.1 port=" + std::to_string(recorder.port()) +
                          " sslmode=disable gssencmode=disable",
                      PostgresLimits{.pool = 1});
  ASSERT_TRUE(index.update_or_insert({"pkg:1", "1", "{}"}));
  // Each statement is prepared at its first use on the connection.
  {
    std::string hash;
    IndexRow row;
    ASSERT_EQ(index.get("pkg:1", row), Lookup::found);
    ASSERT_EQ(index.get_hash("pkg:1", hash), Lookup::found);
  }
  // Uses get_hash, get and get_hash in turn, so that changing from one statement to the other is
  // shown not to prepare either again. With a pool of one, they share the connection on which both
  // were prepared above.
  for (int lookup = 0; lookup < 3; ++lookup) {
    recorder.forget();
    std::string hash;
    IndexRow row;
    ASSERT_EQ(lookup == 1 ? index.get("pkg:1", row) : index.get_hash("pkg:1", hash), Lookup::found);
    // Messages of types B, D, E and S (Bind, Describe, Execute, Sync) in that order would pass the
    // checks below.
    const std::string types = recorder.types();
    // One Sync ends the one round trip; no simple query (such as BEGIN) and
    // no Parse: the statement was prepared at its first use.
    EXPECT_EQ(std::count(types.begin(), types.end(), 'S'), 1) << types;
    EXPECT_EQ(types.find('Q'), std::string::npos) << types;
    EXPECT_EQ(types.find('P'), std::string::npos) << types;
    EXPECT_EQ(types.back(), 'S') << types;
  }
}

}  // namespace
}  // namespace crateward
