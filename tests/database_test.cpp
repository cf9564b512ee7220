// Tests of the object index on real SQLite files in a scratch directory; what
// is on disk is checked through a second, raw connection.
#include "index/database.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "index_file.h"
#include "programs.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;
using crateward::Database;
using crateward::IndexRow;
using crateward::Listing;
using crateward::Lookup;
using crateward::testing::ScratchDir;
using crateward::testing::write_file;
using nlohmann::json;

using Rows = std::vector<std::vector<std::string>>;
constexpr const char* kNull = "<null>";

constexpr const char* kObjectsSchema =
    "CREATE TABLE objects (label_tag TEXT PRIMARY KEY,hash TEXT NOT NULL,metadata TEXT NOT NULL)";
constexpr const char* kVersionSchema = "CREATE TABLE version_info (version INTEGER NOT NULL)";
constexpr const char* kAllObjects = "SELECT label_tag, hash, metadata FROM objects ORDER BY rowid;";
constexpr const char* kAllVersions = "SELECT version FROM version_info ORDER BY rowid;";

// A second connection to the same file. The library is configured as the
// Database configures it (plain file names, once per process, before the
// first open), so whichever of the two opens first, both read a name alike.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    static std::once_flag once;
    std::call_once(once, [] {
      sqlite3_config(SQLITE_CONFIG_URI, 0);
      sqlite3_initialize();
    });
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error("raw open of " + path.string() + ": " + message);
    }
  }
  ~RawDb() { sqlite3_close(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // The library's result code; the error text, if any, goes to `error`.
  int try_exec(const std::string& sql, std::string* error = nullptr) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (error && message) *error = message;
    sqlite3_free(message);
    return rc;
  }

  void exec(const std::string& sql) {
    std::string error;
    if (try_exec(sql, &error) != SQLITE_OK) throw std::runtime_error("raw exec of " + sql + ": " + error);
  }

  // Every column as its full text (embedded NULs included); NULL as kNull.
  Rows query(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error("raw prepare of " + sql + ": " + sqlite3_errmsg(db));
    Rows rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int column = 0; column < sqlite3_column_count(stmt); ++column) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        row.push_back(text ? std::string(text, sqlite3_column_bytes(stmt, column)) : kNull);
      }
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db = nullptr;
};

Rows query(const fs::path& path, const std::string& sql) { return RawDb(path).query(sql); }

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The listing's lines as rows of key and hash, read piece by piece; the
// listing's declared size must match the bytes it handed out.
Rows listing_rows(Database& db) {
  std::unique_ptr<Listing> listing = db.list();
  if (!listing) throw std::runtime_error("the listing could not be opened");
  std::string text, piece;
  while (listing->next(piece, 100)) {
    text += piece;
    piece.clear();
  }
  if (listing->failed()) throw std::runtime_error("the listing failed part-way");
  if (text.size() != listing->size()) {
    throw std::runtime_error("listing of " + std::to_string(text.size()) + " bytes declared " +
                             std::to_string(listing->size()));
  }
  Rows rows;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const std::size_t comma = line.rfind(',');
    rows.push_back({line.substr(0, comma), line.substr(comma + 1)});
    start = end + 1;
  }
  return rows;
}

IndexRow make_entry(const std::string& key, const std::string& hash, const json& metadata) {
  return IndexRow{key, hash, crateward::metadata_text(metadata)};
}

// ---------------------------------------------------------------------------
// Schema and version protocol

TEST(DatabaseSchema, MissingFileIsCreatedAtVersionOneWithEmptyObjects) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  const size_t descriptors = open_descriptors();
  {
    Database db(path);
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "the destructor closes the connection";

  EXPECT_EQ(query(path, kAllVersions), (Rows{{"1"}}));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM objects;"), (Rows{{"0"}}));
  // Exactly the two tables and the primary key's own index; nothing else.
  EXPECT_EQ(query(path, "SELECT type, name, IFNULL(sql, '') FROM sqlite_master ORDER BY name;"),
            (Rows{{"table", "objects", kObjectsSchema},
                  {"index", "sqlite_autoindex_objects_1", ""},
                  {"table", "version_info", kVersionSchema}}));
}

TEST(DatabaseSchema, ReopeningChangesNothing) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  {
    Database db(path);
    ASSERT_TRUE(db.insert(make_entry("a:1", "11", {{"size", 1}})));
  }
  const Rows versions = query(path, kAllVersions);
  const Rows objects = query(path, kAllObjects);
  ASSERT_EQ(versions, (Rows{{"1"}}));
  for (int round = 0; round < 2; ++round) {
    Database db(path);
    EXPECT_EQ(query(path, kAllVersions), versions) << "round " << round;
    EXPECT_EQ(query(path, kAllObjects), objects) << "round " << round;
  }
}

struct VersionCase {
  const char* name;
  const char* setup;  // run on a fresh file before the Database opens it
  Rows versions_after;
};

TEST(DatabaseSchema, StoredVersionIsBroughtToOne) {
  const std::vector<VersionCase> cases = {
      {"no version table", "", {{"1"}}},
      {"empty version table", "CREATE TABLE version_info (version INTEGER NOT NULL);", {{"1"}}},
      {"version 0", "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (0);",
       {{"1"}}},
      {"version 1 stays", "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (1);",
       {{"1"}}},
      // Only the first row is read, and the update has no WHERE clause.
      {"rows 0 and 3",
       "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (0), (3);",
       {{"1"}, {"1"}}},
      {"rows 1 and 7",
       "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (1), (7);",
       {{"1"}, {"7"}}},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path path = scratch / "index.db";
    {
      RawDb raw(path);
      raw.exec(std::string(kObjectsSchema) + ";");
      raw.exec("INSERT INTO objects VALUES ('a:1', '11', '{\"x\":1}'), ('b:2', '22', '[]');");
      raw.exec(c.setup);
    }
    const Rows objects = query(path, kAllObjects);
    Database db(path);
    EXPECT_EQ(query(path, kAllVersions), c.versions_after);
    EXPECT_EQ(query(path, kAllObjects), objects);
  }
}

// An index of a newer version was once rewritten to version 1, which would
// let this program misread rows written by the newer one.
TEST(DatabaseSchema, NewerVersionIsRefusedAndTheFileLeftUntouched) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"version 7", "INSERT INTO version_info VALUES (7);"},
      {"version 2", "INSERT INTO version_info VALUES (2);"},
      {"rows 7 and 1, the first counts", "INSERT INTO version_info VALUES (7), (1);"},
  };
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    ScratchDir scratch;
    const fs::path path = scratch / "index.db";
    {
      RawDb raw(path);
      raw.exec(std::string(kObjectsSchema) + "; " + kVersionSchema + ";");
      raw.exec("INSERT INTO objects VALUES ('a:1', '11', '{}');");
      raw.exec(rows);
    }
    const std::string bytes = crateward::testing::read_file(path);
    const std::string first_version = query(path, kAllVersions).at(0).at(0);
    std::string message;
    try {
      Database db(path);
      ADD_FAILURE() << "a newer index was opened";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "index version " + first_version + " is newer than this program supports (1)");
    EXPECT_EQ(crateward::testing::read_file(path), bytes) << "the file is byte for byte as it was";
    EXPECT_FALSE(fs::exists(scratch / "index.db-wal"));
  }
}

TEST(DatabaseSchema, TheFileIsKeptInWalMode) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  {
    Database db(path);
    ASSERT_TRUE(db.update_or_insert(make_entry("a:1", "1", json::object())));
    EXPECT_EQ(query(path, "PRAGMA journal_mode;"), (Rows{{"wal"}}));
    EXPECT_TRUE(fs::exists(scratch / "index.db-wal"));
  }
  // The last connection folds the log back into the file.
  EXPECT_FALSE(fs::exists(scratch / "index.db-wal"));
  EXPECT_EQ(query(path, kAllObjects), (Rows{{"a:1", "1", "{}"}}));
}

struct FailureCase {
  const char* name;
  const char* file_name;           // inside the scratch directory
  std::function<void(const fs::path&)> setup;
  std::string message;             // expected exactly, or as a prefix
  bool prefix_only;
};

void raw_setup(const fs::path& path, const std::string& sql) { RawDb(path).exec(sql); }

TEST(DatabaseSchema, FailedConstructionThrowsItsMessageAndClosesTheConnection) {
  const std::vector<FailureCase> cases = {
      {"directory does not exist", "missing/index.db", [](const fs::path&) {}, "Cannot open database: ", true},
      {"not an SQLite file", "index.db",
       [](const fs::path& p) { write_file(p, std::string("this is not a database\n") + std::string(600, 'x')); },
       "Failed to create version table", false},
      {"an index holds the name version_info", "index.db",
       [](const fs::path& p) { raw_setup(p, "CREATE TABLE t (x); CREATE INDEX version_info ON t (x);"); },
       "Failed to create version table", false},
      {"version_info is a view without a version column", "index.db",
       [](const fs::path& p) { raw_setup(p, "CREATE VIEW version_info AS SELECT 1 AS v;"); },
       "Failed to get database version", false},
      {"a trigger refuses the version update", "index.db",
       [](const fs::path& p) {
         raw_setup(p,
                   "CREATE TABLE version_info (version INTEGER NOT NULL); INSERT INTO version_info VALUES (0);"
                   "CREATE TRIGGER keep BEFORE UPDATE ON version_info BEGIN SELECT RAISE(ABORT, 'kept'); END;");
       },
       "Failed to update database version", false},
      {"an index holds the name objects", "index.db",
       [](const fs::path& p) { raw_setup(p, "CREATE TABLE t (x); CREATE INDEX objects ON t (x);"); },
       "Failed to create table: there is already an index named objects", false},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const fs::path path = scratch / c.file_name;
    c.setup(path);
    const size_t descriptors = open_descriptors();
    std::string message;
    try {
      Database db(path);
      ADD_FAILURE() << "construction on " << path << " did not throw";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    if (c.prefix_only) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size()) << "the library's error text follows: " << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(open_descriptors(), descriptors) << "the connection is closed before the exception leaves";
  }
}

TEST(DatabaseSchema, MissingDirectoryIsNotCreated) {
  ScratchDir scratch;
  EXPECT_THROW(Database(scratch / "missing" / "index.db"), std::runtime_error);
  EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST(DatabaseSchema, NonDatabaseFileIsLeftAsItWas) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  const std::string bytes = "plain text, not a database\n" + std::string(1000, 'z');
  write_file(path, bytes);
  EXPECT_THROW(Database{path}, std::runtime_error);
  EXPECT_EQ(crateward::testing::read_file(path), bytes);
}

TEST(DatabaseSchema, NameBeginningWithFileIsAPlainFileName) {
  // Each name, read as a URI, would open some other file or none at all.
  const std::vector<std::string> names = {"file:x/index.db", "file:x/index.db?mode=memory", "file:index%2Edb"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScratchDir scratch;
    fs::create_directory(scratch / "file:x");
    {
      crateward::testing::ScopedCwd cwd(scratch.path());
      Database db(name);
      EXPECT_TRUE(db.insert(make_entry("k:1", "1", json::object())));
    }
    const fs::path expected = scratch / name;
    ASSERT_TRUE(fs::is_regular_file(expected)) << expected;
    EXPECT_EQ(query(expected, kAllObjects), (Rows{{"k:1", "1", "{}"}}));
    size_t files = 0;
    for (const auto& item : fs::recursive_directory_iterator(scratch.path())) files += item.is_regular_file();
    EXPECT_EQ(files, 1u) << "no other file was created";
  }
}

// ---------------------------------------------------------------------------
// Entry operations

class DatabaseEntries : public ::testing::Test {
 protected:
  DatabaseEntries() : path(scratch / "index.db"), db(path) {}

  Rows objects() { return query(path, kAllObjects); }

  ScratchDir scratch;
  fs::path path;
  Database db;
};

TEST_F(DatabaseEntries, RoundTripThroughEveryOperation) {
  const IndexRow a = make_entry("a:1", "101", {{"name", "a.txt"}, {"size", 3}});
  const IndexRow b = make_entry("b:2", "202", {{"name", "b.tgz"}, {"archive_hash", "9"}});
  ASSERT_TRUE(db.insert(a));
  ASSERT_TRUE(db.update_or_insert(b));
  EXPECT_EQ(objects(), (Rows{{"a:1", "101", a.metadata}, {"b:2", "202", b.metadata}}));

  IndexRow got;
  ASSERT_EQ(db.get("a:1", got), Lookup::found);
  EXPECT_EQ(got.label_tag, "a:1");
  EXPECT_EQ(got.hash, "101");
  EXPECT_EQ(got.metadata, a.metadata);

  // update takes the key from its argument, never from the entry.
  ASSERT_TRUE(db.update("a:1", make_entry("ignored:key", "303", {{"size", 4}})));
  EXPECT_EQ(objects(), (Rows{{"a:1", "303", "{\"size\":4}"}, {"b:2", "202", b.metadata}}));

  std::string hash;
  ASSERT_EQ(db.get_hash("a:1", hash), Lookup::found);
  EXPECT_EQ(hash, "303");

  ASSERT_TRUE(db.remove("b:2"));
  EXPECT_EQ(listing_rows(db), (Rows{{"a:1", "303"}}));
}

TEST_F(DatabaseEntries, MissingKeyIsReportedByGetAndHarmlessToUpdateAndRemove) {
  ASSERT_TRUE(db.insert(make_entry("kept:1", "1", {{"k", "v"}})));
  const Rows before = objects();

  IndexRow entry = make_entry("sentinel", "sentinel-hash", {{"sentinel", true}});
  EXPECT_EQ(db.get("missing:1", entry), Lookup::missing);
  std::string hash = "sentinel-hash";
  EXPECT_EQ(db.get_hash("missing:1", hash), Lookup::missing);
  EXPECT_EQ(hash, "sentinel-hash");
  EXPECT_EQ(entry.label_tag, "sentinel");
  EXPECT_EQ(entry.hash, "sentinel-hash");
  EXPECT_EQ(entry.metadata, R"({"sentinel":true})");

  EXPECT_TRUE(db.update("missing:1", make_entry("missing:1", "2", json::object())));
  EXPECT_TRUE(db.remove("missing:1"));
  EXPECT_EQ(objects(), before);
}

TEST_F(DatabaseEntries, InsertRefusesAStoredKeyAndUpdateOrInsertReplacesIt) {
  ASSERT_TRUE(db.insert(make_entry("a:1", "1", {{"v", 1}})));
  ASSERT_TRUE(db.insert(make_entry("b:1", "2", {{"v", 2}})));
  const Rows before = objects();

  ::testing::internal::CaptureStderr();
  const bool inserted = db.insert(make_entry("a:1", "9", {{"v", 9}}));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(inserted);
  EXPECT_EQ(printed, "Index write failed: UNIQUE constraint failed: objects.label_tag\n");
  EXPECT_EQ(objects(), before);

  EXPECT_TRUE(db.update_or_insert(make_entry("a:1", "9", {{"v", 9}})));
  // The replaced key moves behind the others; its row is whole and new.
  EXPECT_EQ(objects(), (Rows{{"b:1", "2", "{\"v\":2}"}, {"a:1", "9", "{\"v\":9}"}}));
}

TEST_F(DatabaseEntries, ListingIsInByteOrderOfTheKeysAndSizedExactly) {
  EXPECT_EQ(listing_rows(db), Rows{});
  // Inserted out of order; bytes above 0x7f sort after ASCII, uppercase
  // before lowercase.
  const std::vector<std::string> keys = {"b:1", "a:2", "\xc3\xa9:1", "B:1", "a:10", "a:1"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(db.update_or_insert(make_entry(keys[i], std::to_string(100 + i), {{"n", i}})));
  }
  EXPECT_EQ(listing_rows(db), (Rows{{"B:1", "103"}, {"a:1", "105"}, {"a:10", "104"}, {"a:2", "101"},
                                    {"b:1", "100"}, {"\xc3\xa9:1", "102"}}));
}

struct MetadataCase {
  const char* input;  // JSON text as a client might send it
  const char* stored;
};

TEST_F(DatabaseEntries, MetadataIsStoredCompactSortedAndAsRawUtf8) {
  const std::vector<MetadataCase> cases = {
      {R"({"size": 10, "name": "a.txt", "mtime": 5})", R"({"mtime":5,"name":"a.txt","size":10})"},
      {R"({"b": {"z": [3, 2, 1], "a": null}, "B": true, "a": 1.5})", R"({"B":true,"a":1.5,"b":{"a":null,"z":[3,2,1]}})"},
      {R"({"name": "Gr\u00fc\u00dfe \u2713 \ud83d\ude00"})", "{\"name\":\"Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80\"}"},
      {"{\"\xc3\xa9\": 1, \"e\": 2}", "{\"e\":2,\"\xc3\xa9\":1}"},
      {R"({"ctl": "tab\tquote\"nl\n\u0001"})", R"({"ctl":"tab\tquote\"nl\n\u0001"})"},
      {R"([])", R"([])"},
      {R"(null)", R"(null)"},
  };
  for (const MetadataCase& c : cases) {
    SCOPED_TRACE(c.input);
    const json metadata = json::parse(c.input);
    ASSERT_TRUE(db.update_or_insert(make_entry("m:1", "1", metadata)));
    EXPECT_EQ(query(path, "SELECT metadata FROM objects WHERE label_tag = 'm:1';"), (Rows{{c.stored}}));
    IndexRow got;
    ASSERT_EQ(db.get("m:1", got), Lookup::found);
    EXPECT_EQ(got.metadata, c.stored);
    EXPECT_EQ(json::parse(got.metadata), metadata);
  }
}

// Text was once bound up to its first NUL, so "real:1\0anything" read the
// row of "real:1". Keys and hashes are bound with their length now.
TEST_F(DatabaseEntries, TextIsNotCutAtANul) {
  ASSERT_TRUE(db.insert(make_entry("real:1", "1", json::object())));
  const std::string key("nul:key\0rest", 12);
  const std::string hash("123\0" "456", 7);
  ASSERT_TRUE(db.insert(make_entry(key, hash, json::object())));
  // Stored whole, as the raw bytes show.
  EXPECT_EQ(query(path, "SELECT hex(label_tag), hex(hash) FROM objects WHERE label_tag != 'real:1';"),
            (Rows{{"6E756C3A6B65790072657374", "31323300343536"}}));

  const std::vector<std::string> strangers = {std::string("real:1\0anything", 15), "nul:key",
                                              std::string("nul:key\0other", 13), std::string("real:1\0", 7)};
  for (const std::string& lookup : strangers) {
    std::string found;
    EXPECT_EQ(db.get_hash(lookup, found), Lookup::missing) << ::testing::PrintToString(lookup);
    IndexRow entry;
    EXPECT_EQ(db.get(lookup, entry), Lookup::missing) << ::testing::PrintToString(lookup);
  }
  std::string found;
  ASSERT_EQ(db.get_hash(key, found), Lookup::found);
  EXPECT_EQ(found, hash);
  EXPECT_EQ(listing_rows(db), (Rows{{key, hash}, {"real:1", "1"}}));

  EXPECT_TRUE(db.remove(std::string("nul:key\0x", 9)));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM objects;"), (Rows{{"2"}})) << "a stranger removes nothing";
  EXPECT_TRUE(db.remove(key));
  EXPECT_EQ(objects(), (Rows{{"real:1", "1", "{}"}}));
}

// Writing from a second connection needs every read of the Database's
// connection to be finished, so this shows that no statement outlived its call.
void expect_file_unlocked(const fs::path& path) {
  std::string error;
  EXPECT_EQ(RawDb(path).try_exec("CREATE TABLE probe (x); DROP TABLE probe;", &error), SQLITE_OK) << error;
}

// A damaged document once failed every read of the index that met its row,
// the whole listing included; only a read of the document itself needs it.
TEST_F(DatabaseEntries, DamagedMetadataFailsOnlyTheReadOfThatDocument) {
  {
    RawDb raw(path);
    raw.exec("INSERT INTO objects VALUES ('good:1', '1', '{\"ok\":true}');");
    raw.exec("INSERT INTO objects VALUES ('bad:1', '2', '{not json');");
  }
  // The index hands the document out as stored; only its reader parses it.
  IndexRow row;
  ASSERT_EQ(db.get("bad:1", row), Lookup::found);
  EXPECT_EQ(row.metadata, "{not json");
  expect_file_unlocked(path);

  std::string hash;
  EXPECT_EQ(db.get_hash("bad:1", hash), Lookup::found);
  EXPECT_EQ(hash, "2");
  EXPECT_EQ(listing_rows(db), (Rows{{"bad:1", "2"}, {"good:1", "1"}}));
  expect_file_unlocked(path);
}

// Metadata that is not UTF-8 has no stored text: the writer learns so
// before any index sees the row.
TEST(MetadataText, InvalidUtf8ThrowsTypeError) {
  EXPECT_THROW(crateward::metadata_text({{"name", "caf\xe9"}}), json::type_error);
  EXPECT_EQ(crateward::metadata_text({{"name", "caf\xc3\xa9"}}), "{\"name\":\"caf\xc3\xa9\"}");
}

TEST(DatabaseForeignRows, NullColumnsReadAsEmptyText) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  {
    // Another tool's table, without NOT NULL on hash and metadata.
    RawDb raw(path);
    raw.exec("CREATE TABLE objects (label_tag TEXT PRIMARY KEY, hash TEXT, metadata TEXT);");
    raw.exec("INSERT INTO objects VALUES (NULL, '1', '{\"who\":\"null key\"}'), ('nohash:1', NULL, '[1]');");
  }
  Database db(path);

  IndexRow got;
  ASSERT_EQ(db.get("nohash:1", got), Lookup::found);
  EXPECT_EQ(got.hash, "");
  EXPECT_EQ(got.metadata, "[1]");
  EXPECT_EQ(listing_rows(db), (Rows{{"", "1"}, {"nohash:1", ""}}));

  // NULL metadata reads as the empty text (which /meta then reports as an
  // unreadable document).
  RawDb(path).exec("INSERT INTO objects VALUES ('nometa:1', '3', NULL);");
  ASSERT_EQ(db.get("nometa:1", got), Lookup::found);
  EXPECT_EQ(got.metadata, "");
  std::string hash;
  EXPECT_EQ(db.get_hash("nometa:1", hash), Lookup::found);
  EXPECT_EQ(hash, "3");
}

TEST(DatabaseForeignRows, ValuesThatAreNotTextAreListedAsSqliteWritesThem) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  {
    RawDb raw(path);
    raw.exec("CREATE TABLE objects (label_tag TEXT PRIMARY KEY, hash, metadata TEXT);");
    raw.exec("INSERT INTO objects VALUES ('int:1', 42, '{}'), ('real:1', 1.5, '{}'), ('blob:1', x'3738', '{}'),"
             " ('\xc3\xa9t\xc3\xa9:1', 'h\xc3\xa9', '{}');");
  }
  Database db(path);
  // The declared size counts bytes, also of text beyond ASCII.
  EXPECT_EQ(listing_rows(db),
            (Rows{{"blob:1", "78"}, {"int:1", "42"}, {"real:1", "1.5"}, {"\xc3\xa9t\xc3\xa9:1", "h\xc3\xa9"}}));
}

// A read that fails says so, with the database's message, instead of
// passing for a key that is not there.
TEST(DatabaseFailures, UnreadableIndexIsAFailureNotAMissingKey) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  crateward::testing::write_small_index(path);
  // The schema and the version stay sound, so the index opens; the table and
  // its key index do not.
  crateward::testing::damage_index_pages(path, 3, 2);
  Database db(path);
  const std::vector<std::function<bool()>> reads = {
      [&] {
        std::string hash;
        return db.get_hash("a:b", hash) == Lookup::failed;
      },
      [&] {
        IndexRow entry;
        return db.get("a:b", entry) == Lookup::failed;
      },
      [&] {
        std::unique_ptr<Listing> listing = db.list();
        std::string piece;
        return !listing || (!listing->next(piece, 100) && listing->failed());
      },
  };
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ::testing::internal::CaptureStderr();
    const bool failed = reads[i]();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failed) << "read " << i;
    EXPECT_EQ(printed, "Index read failed: database disk image is malformed\n") << "read " << i;
  }
}

// Readers keep their own connections and the file is in WAL mode, so an
// outside connection that holds the write lock (the sqlite3 shell, a
// backup) stops no read, and a write waits for the lock instead of failing.
TEST(DatabaseConcurrency, ReadsGoOnWhileAnotherConnectionHoldsTheWriteLock) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  Database db(path);
  ASSERT_TRUE(db.update_or_insert(make_entry("a:1", "1", json::object())));
  RawDb outside(path);
  outside.exec("BEGIN IMMEDIATE; INSERT INTO objects VALUES ('uncommitted:1', '9', '{}');");

  std::string hash;
  EXPECT_EQ(db.get_hash("a:1", hash), Lookup::found);
  EXPECT_EQ(db.get_hash("uncommitted:1", hash), Lookup::missing);
  IndexRow entry;
  EXPECT_EQ(db.get("a:1", entry), Lookup::found);
  EXPECT_EQ(listing_rows(db), (Rows{{"a:1", "1"}}));

  std::atomic<bool> released{false};
  std::thread writer([&] {
    EXPECT_TRUE(db.update_or_insert(make_entry("b:1", "2", json::object())));
    EXPECT_TRUE(released.load()) << "the write went through only once the lock was given up";
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  released = true;
  outside.exec("COMMIT;");
  writer.join();
  EXPECT_EQ(listing_rows(db), (Rows{{"a:1", "1"}, {"b:1", "2"}, {"uncommitted:1", "9"}}));
}

// A row changed from outside is seen by the next read: nothing is cached.
TEST(DatabaseConcurrency, RowsWrittenFromOutsideAreSeenAtOnce) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  Database db(path);
  ASSERT_TRUE(db.update_or_insert(make_entry("a:1", "1", json::object())));
  std::string hash;
  ASSERT_EQ(db.get_hash("a:1", hash), Lookup::found);
  RawDb(path).exec("UPDATE objects SET hash = '2' WHERE label_tag = 'a:1';");
  ASSERT_EQ(db.get_hash("a:1", hash), Lookup::found);
  EXPECT_EQ(hash, "2");
  RawDb(path).exec("DELETE FROM objects;");
  EXPECT_EQ(db.get_hash("a:1", hash), Lookup::missing);
}

// Readers were opened without bound, one per concurrent read. With one
// reader, reads from many threads take turns, and a listing being sent
// (which reads on a connection of its own) keeps none of them waiting.
TEST(DatabaseConcurrency, ReadsShareABoundedPoolBesideAListingInProgress) {
  ScratchDir scratch;
  Database db(scratch / "index.db", 1);
  ASSERT_TRUE(db.update_or_insert(make_entry("a:1", "1", json::object())));
  ASSERT_TRUE(db.update_or_insert(make_entry("b:2", "2", json::object())));
  std::optional<crateward::KeyListing> listing = db.list_keys();
  ASSERT_TRUE(listing);
  std::string first;
  ASSERT_TRUE(listing->next(first, 1));
  EXPECT_EQ(first, "a:1,1\n");
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        std::string hash;
        if (db.get_hash("b:2", hash) == Lookup::found && hash == "2") ++found;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(found.load(), 400);
  std::string rest;
  EXPECT_TRUE(listing->next(rest, 1024));
  EXPECT_EQ(rest, "b:2,2\n");
}

size_t count_key(const Rows& rows, const std::string& key) {
  size_t n = 0;
  for (const auto& row : rows) n += row.at(0) == key;
  return n;
}

// A scan in rowid order once met a replaced row a second time, since a
// replacement gives it a new rowid: listings repeated keys while uploads
// replaced them. A listing is one snapshot in key order now.
TEST(DatabaseConcurrency, ReplacedKeysShowOnceInAListingTakenMeanwhile) {
  ScratchDir scratch;
  Database db(scratch / "index.db");
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(db.update_or_insert(make_entry("t" + std::to_string(t) + ":latest", "0", json::object())));
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&db, &failures, t] {
      const std::string key = "t" + std::to_string(t) + ":latest";
      for (int round = 0; round < kRounds; ++round) {
        const json metadata = {{"thread", t}, {"round", round}};
        if (!db.update_or_insert(make_entry(key, std::to_string(round), metadata))) ++failures;
        IndexRow got;
        if (db.get(key, got) != Lookup::found || got.hash != std::to_string(round) || got.metadata != crateward::metadata_text(metadata)) {
          ++failures;
        }
        const Rows all = listing_rows(db);
        if (all.size() != static_cast<size_t>(kThreads)) ++failures;
        for (int other = 0; other < kThreads; ++other) {
          if (count_key(all, "t" + std::to_string(other) + ":latest") != 1) ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  const Rows all = listing_rows(db);
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads));
  for (const auto& row : all) EXPECT_EQ(row.at(1), std::to_string(kRounds - 1)) << row.at(0);
}

// Makes every insert of a key beginning "bad:" fail, as a failing write of
// one row would.
void refuse_inserts_of_bad_keys(const fs::path& path) {
  RawDb(path).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON objects WHEN NEW.label_tag LIKE 'bad:%' "
      "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END;");
}

// Writes that arrive together share one transaction; one that fails must
// fail alone, and the others of its transaction must still be committed.
TEST(DatabaseConcurrency, AWriteThatFailsInASharedCommitFailsAlone) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  Database db(path);
  refuse_inserts_of_bad_keys(path);
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  ::testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const bool bad = t % 4 == 0;
        const std::string key = std::string(bad ? "bad:" : "good:") + std::to_string(t) + "-" + std::to_string(round);
        if (db.update_or_insert(make_entry(key, "1", json::object())) == bad) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 0);
  const int bad_writes = kThreads / 4 * kRounds;
  std::string expected;
  for (int i = 0; i < bad_writes; ++i) expected += "Index write failed: refused by a trigger\n";
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM objects WHERE label_tag LIKE 'good:%';"),
            (Rows{{std::to_string((kThreads - kThreads / 4) * kRounds)}}));
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM objects WHERE label_tag LIKE 'bad:%';"), (Rows{{"0"}}));
}

// Each conditional write against the row as stored: refused ones leave it
// as it was. Row n writes the hash "wN".
TEST(DatabaseWrites, ConditionalWriteOutcomes) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  Database db(path);
  ASSERT_TRUE(db.update_or_insert(IndexRow{"a:1", "10", "{}"}));
  crateward::WriteCondition absent, present, is_10, is_11;
  absent.must_be_absent = true;
  present.must_exist = true;
  is_10.one_of = std::vector<std::string>{"10"};
  is_11.one_of = std::vector<std::string>{"11"};
  struct Case {
    std::string key;
    const crateward::WriteCondition& condition;
    crateward::WriteOutcome outcome;
    std::string hash_after;  // empty: no row
  };
  using crateward::WriteOutcome;
  const Case cases[] = {
      {"a:1", absent, WriteOutcome::key_exists, "10"},  {"a:1", is_11, WriteOutcome::key_changed, "10"},
      {"b:1", present, WriteOutcome::key_missing, ""},  {"b:1", is_10, WriteOutcome::key_changed, ""},
      {"a:1", is_10, WriteOutcome::written, "w4"},       {"a:1", is_10, WriteOutcome::key_changed, "w4"},
      {"a:1", present, WriteOutcome::written, "w6"},     {"b:1", absent, WriteOutcome::written, "w7"},
  };
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(db.write_row(IndexRow{c.key, "w" + std::to_string(n), "{}"}, c.condition), c.outcome) << "row " << n;
    const Rows stored = query(path, "SELECT hash FROM objects WHERE label_tag = '" + c.key + "';");
    EXPECT_EQ(stored, c.hash_after.empty() ? Rows{} : Rows{{c.hash_after}}) << "row " << n;
    ++n;
  }
}

// Conditional writes in shared commits, some of whose writes fail and make
// the rest run again: each condition is decided on what its transaction
// sees, so that of the creates of one key exactly one is written, and a
// refusal or a failure leaves the other writes alone.
TEST(DatabaseConcurrency, ConditionalWritesInSharedCommitsAreDecidedOneByOne) {
  ScratchDir scratch;
  const fs::path path = scratch / "index.db";
  Database db(path);
  refuse_inserts_of_bad_keys(path);
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  crateward::WriteCondition create;
  create.must_be_absent = true;
  std::vector<std::vector<crateward::WriteOutcome>> outcomes(kRounds, std::vector<crateward::WriteOutcome>(kThreads));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  ::testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string suffix = std::to_string(t) + "-" + std::to_string(round);
        outcomes[round][t] = db.write_row(IndexRow{"race:" + std::to_string(round), std::to_string(t), "{}"}, create);
        if (t % 4 == 0 && db.update_or_insert(IndexRow{"bad:" + suffix, "1", "{}"})) ++wrong;
        if (!db.update_or_insert(IndexRow{"good:" + suffix, "1", "{}"})) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(wrong.load(), 0);
  for (int round = 0; round < kRounds; ++round) {
    int written = 0, winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (outcomes[round][t] == crateward::WriteOutcome::written) {
        ++written;
        winner = t;
      } else {
        EXPECT_EQ(outcomes[round][t], crateward::WriteOutcome::key_exists) << round << " " << t;
      }
    }
    EXPECT_EQ(written, 1) << "round " << round;
    EXPECT_EQ(query(path, "SELECT hash FROM objects WHERE label_tag = 'race:" + std::to_string(round) + "';"),
              (Rows{{std::to_string(winner)}}));
  }
  EXPECT_EQ(query(path, "SELECT COUNT(*) FROM objects WHERE label_tag LIKE 'good:%';"),
            (Rows{{std::to_string(kThreads * kRounds)}}));
}

// Pages of the index by key, as the catalogue reads them: byte order, the
// cursor excluded, one row more than the page telling whether more follow.
TEST(DatabasePage, KeysInByteOrderAfterTheCursor) {
  ScratchDir scratch;
  Database db(scratch / "index.db");
  const std::vector<std::string> stored = {"b:1", "a:2", "\xff:1", "a:10", "a:1", "A:1", "\xc3\xa9:1"};
  for (const auto& key : stored) ASSERT_TRUE(db.update_or_insert(IndexRow{key, "1", "{}"}));
  struct Row {
    std::string after;
    std::size_t limit;
    std::vector<std::string> page;
    bool more;
  };
  // Byte order: "A" (0x41) < "a" (0x61); "a:1" < "a:10" < "a:2"; 0xc3 < 0xff.
  const Row rows[] = {{"", 2, {"A:1", "a:1"}, true},
                      {"a:1", 2, {"a:10", "a:2"}, true},
                      {"a:2", 2, {"b:1", "\xc3\xa9:1"}, true},
                      {"\xc3\xa9:1", 2, {"\xff:1"}, false},
                      {"\xff:1", 2, {}, false},
                      {"a:", 10, {"a:1", "a:10", "a:2", "b:1", "\xc3\xa9:1", "\xff:1"}, false},
                      {"a:10", 4, {"a:2", "b:1", "\xc3\xa9:1", "\xff:1"}, false},
                      {"", 7, {"A:1", "a:1", "a:10", "a:2", "b:1", "\xc3\xa9:1", "\xff:1"}, false},
                      {"0", 1, {"A:1"}, true}};
  for (const auto& row : rows) {
    std::vector<crateward::IndexRow> found;
    ASSERT_TRUE(db.page(row.after, row.limit + 1, found));
    const bool more = found.size() > row.limit;
    std::vector<std::string> page;
    for (std::size_t i = 0; i < std::min(found.size(), row.limit); ++i) page.push_back(found[i].label_tag);
    EXPECT_EQ(page, row.page) << row.after.size() << " bytes after, limit " << row.limit;
    EXPECT_EQ(more, row.more) << row.after.size() << " bytes after, limit " << row.limit;
  }
}

}  // namespace
