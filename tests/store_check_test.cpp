// The store check tool, run as its real binary on stores made by the real
// service: each kind of damage found and repaired, a clean store left exactly
// as it was, the lock, the exit statuses and the command line.
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command.h"
#include "digests.h"
#include "util/file_descriptor.h"
#include "scratch.h"
#include "scratch_user.h"
#include "server_process.h"
#include "check/store_check.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// XXH64 with seed 0 of "" and of "abc", from the algorithm's published test
// vectors (0xEF46DB3751D8E999 and 0x44BC2CF5AD770999).
const std::string empty_hash = "17241709254077376921";
const std::string abc_hash = "4952883123889572249";

// Runs the tool as a child process and waits for its result, so a test sees what a user would:
// exit status, standard output and standard error. The binary's path goes first as argv[0], and a
// test passes only the arguments after it.
CommandResult check(const std::vector<std::string>& arguments, const CommandOptions& options = {}) {
  std::vector<std::string> argv = {CRATEWARD_CHECK_BINARY};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_command(argv, options);
}

// Without `repair` the tool is expected to leave the store alone, so a test may call this as often
// as it likes between other steps. With `repair` it may move or remove files, so a test that
// compares states has to take its snapshot first.
CommandResult check_store_at(const fs::path& store, bool repair = false) {
  std::vector<std::string> arguments = {"--store", store.string()};
  if (repair) arguments.push_back("--repair");
  return check(arguments);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs SQL on the index with a connection of its own, as another program would.
void run_sql(const fs::path& index, const std::string& sql) {
  // The result code and a copy of the message are saved, then the message is freed and the
  // connection closed, and only then is the result asserted. A failed ASSERT returns at once, and
  // a connection left open would keep its files and locks in the way of the check that follows.
  // That return ends this helper alone: the calling test goes on.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << error;
}

// Every entry below `root` exactly: type and mode, size, modification time in
// nanoseconds, and the bytes of regular files.
// Leaves out the index's shared-memory file, which every reader of a WAL
// index writes its read marks into; it holds no rows.
std::map<std::string, std::string> exact_state(const fs::path& root) {
  // The map is sorted by relative path, so two snapshots compare equal whatever order the
  // directory was read in, and an entry that was added, removed or renamed shows up as a differing
  // key.
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == "index.db-shm") continue;
    struct stat status {};
    // lstat describes a link itself rather than its target, so a swapped or retargeted link counts
    // as an entry of its own. An entry that vanished since it was listed is left out.
    if (::lstat(entry.path().c_str(), &status) != 0) continue;
    // The nanoseconds are not padded, so 5 ns after second 7 reads "7.5". That is no decimal
    // fraction, but equal times give equal text and different times give different text, which is
    // what the comparison needs.
    std::string text = std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
                       std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
    // The bytes are read for regular files alone: opening a link would read its target, and
    // opening a pipe could block.
    if (S_ISREG(status.st_mode)) text += " " + read_file(entry.path());
    state[fs::relative(entry.path(), root).string()] = text;
  }
  return state;
}

// A store made by the real service: "abc" under a:1 and b:1, "hello" under
// h:1 and an archive name under t:1. The service is stopped afterwards. The
// store is the service's own, or the folder `at`.
class MadeStore {
 public:
  // The checks here are EXPECTs because an ASSERT returns from its function, which a constructor
  // does not allow. If the service fails to start, the later lines still run and fail as well, so
  // the first failure is the one to read.
  explicit MadeStore(const std::optional<fs::path>& at = std::nullopt) {
    // The configuration has to be changed before start(), since the running service works on the
    // store it was started with.
    if (at) server.config["object_store_path"] = at->string();
    EXPECT_TRUE(server.start()) << server.stderr_text();
    EXPECT_EQ(server.put("a:1", "abc").body, abc_hash);
    // The second upload of "abc" answers with the same hash, so a:1 and b:1 share one object file.
    // Four keys therefore make three files, and damage to the "abc" object touches two rows.
    EXPECT_EQ(server.put("b:1", "abc").body, abc_hash);
    hello_hash = digest_text("hello");
    EXPECT_EQ(server.put("h:1", "hello").body, hello_hash);
    EXPECT_EQ(server.put("t:1", "not really an archive", "filename=t.tgz").status, 200);
    // The tests write into the store's files directly and run repairs that need the store's lock,
    // so the service must be gone before the constructor returns.
    server.stop();
  }
  fs::path path() const { return server.config["object_store_path"].get<std::string>(); }
  fs::path index() const { return path() / "index.db"; }
  std::string hello_hash;
  // Kept after the stop so that a test can start the service again on the same store, as the
  // healing test does.
  ServerProcess server;
};

TEST(HashTextTest, AcceptsExactlyTheDecimalTextOfA64BitHash) {
  // The upper limit is 2^64 - 1. One more, 18446744073709551616, has the same 20 digits and would
  // wrap to 0 in 64-bit arithmetic, so neither a length check nor an unchecked conversion would be
  // enough. "01" is refused because a hash must have a single spelling: otherwise two file names
  // could stand for one object.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},  {"1", true},   {"18446744073709551615", true}, {"18446744073709551616", false},
      {"99999999999999999999", false}, {"01", false}, {"", false},  {"12a", false},
      {"-1", false}, {" 1", false}, {"1 ", false}, {abc_hash, true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_hash_text(text), expected) << '"' << text << '"';
}

TEST(ReadIndexRowsTest, ReadsEveryRowAsStored) {
  MadeStore store;
  // Neither value would pass the tool's checks: "zz" is no hash text and the metadata is no JSON.
  // Reading must still return the row unchanged, because judging it is a later step that has to
  // quote what it found.
  run_sql(store.index(), "INSERT INTO objects VALUES ('raw:1', 'zz', '{not json');");
  std::vector<IndexRow> rows;
  std::string error;
  ASSERT_TRUE(read_index_rows(store.index(), rows, error)) << error;
  // Keyed by label and tag so that the test does not depend on the order in which rows are
  // returned. Five are expected: the four uploads and the raw one.
  std::map<std::string, std::pair<std::string, std::string>> by_key;
  for (const auto& row : rows) by_key[row.label_tag] = {row.hash, row.metadata};
  ASSERT_EQ(by_key.size(), 5u);
  EXPECT_EQ(by_key["a:1"].first, abc_hash);
  EXPECT_EQ(by_key["h:1"].first, store.hello_hash);
  EXPECT_TRUE(contains(by_key["t:1"].second, "\"original_filename\":\"t.tgz\"")) << by_key["t:1"].second;
  EXPECT_EQ(by_key["raw:1"], std::make_pair(std::string("zz"), std::string("{not json")));
}

TEST(ReadIndexRowsTest, MissingOrForeignIndexIsAnError) {
  ScratchDir dir;
  std::vector<IndexRow> rows;
  std::string error;
  // The index does not exist here, and the call must both return false and fill in `error`, since
  // the tool has nothing else to report.
  EXPECT_FALSE(read_index_rows(dir / "index.db", rows, error));
  EXPECT_FALSE(error.empty());
  write_file(dir / "index.db", "this is not a database, only some text that is long enough......");
  error.clear();
  EXPECT_FALSE(read_index_rows(dir / "index.db", rows, error));
  EXPECT_TRUE(contains(error, "not a database")) << error;
  EXPECT_FALSE(fs::exists(dir / "index.db-journal"));
}

// A WAL index that a writer holds open: the rows it committed are read, and
// once nobody has it open a check leaves no files of its own beside it.
TEST(ReadIndexRowsTest, ReadsAWalIndexBesideAWriterAndLeavesNothingBehind) {
  MadeStore store;
  // WAL mode is recorded in the database file and so outlasts this connection. Closing the last
  // connection normally writes the log back and deletes it, so the snapshot below starts without
  // one, and any side file the reader left would show.
  run_sql(store.index(), "PRAGMA journal_mode=WAL;");
  const auto before = exact_state(store.path());
  std::vector<IndexRow> rows;
  std::string error;
  ASSERT_TRUE(read_index_rows(store.index(), rows, error)) << error;
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(exact_state(store.path()), before);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(store.index().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO objects VALUES ('w:1', '1', '{}');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The open writer keeps the log in place, and its small insert has not yet been copied into
  // index.db. A reader that looked at the main file alone would miss w:1.
  ASSERT_TRUE(fs::exists(store.path() / "index.db-wal"));
  // `rows` still holds the four rows of the first read. Expecting five afterwards, and not nine,
  // means the call replaces the contents of the vector instead of appending to it.
  ASSERT_TRUE(read_index_rows(store.index(), rows, error)) << error;
  sqlite3_close(writer);
  EXPECT_EQ(rows.size(), 5u);
}

TEST(StoreCheckTest, CleanStoreIsSoundAndStaysByteForByteUntouched) {
  MadeStore store;
  for (const bool wal : {false, true}) {
    if (wal) run_sql(store.index(), "PRAGMA journal_mode=WAL;");
    const auto before = exact_state(store.path());
    const CommandResult result = check_store_at(store.path());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Three files because "abc" is stored once: 3 bytes for "abc", 5 for "hello" and 21 for "not
    // really an archive" make 29. The rows are counted by key, so a:1 and b:1 both count and there
    // are four.
    EXPECT_TRUE(contains(result.out, "Checked 3 object files (29 bytes) and 4 index rows.")) << result.out;
    EXPECT_TRUE(contains(result.out, "The store is sound.")) << result.out;
    EXPECT_EQ(result.err, "") << "no progress when standard error is not a terminal";
    EXPECT_EQ(exact_state(store.path()), before) << (wal ? "WAL index" : "rollback index");
  }
}

// The service leaves its lock file behind; the repair takes the same file.
TEST(StoreCheckTest, RepairOfACleanStoreChangesNothing) {
  MadeStore store;
  const auto before = exact_state(store.path());
  // Without the lock file already in place the repair would have to create it, and the comparison
  // of the two states would then fail for a store that had nothing wrong with it.
  ASSERT_EQ(before.count("store.lock"), 1u);
  const CommandResult result = check_store_at(store.path(), true);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(exact_state(store.path()), before);
}

// One kind of damage: how it is made, what the check says, the exit status
// after repair and what the repair must have left.
struct DamageCase {
  std::string name;
  std::function<void(const MadeStore&)> damage;
  std::string finding;
  int problems;
  int status_after_repair;
  std::function<void(const MadeStore&)> after_repair;
};

void expect_moved(const MadeStore& store, const std::string& name, const std::string& bytes) {
  // symlink_status does not follow links, so a dangling link left under the old name would count
  // as still there; a plain exists() would call it absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store.path() / name))) << name;
  ASSERT_TRUE(fs::exists(store.path() / "damaged" / name)) << name;
  EXPECT_EQ(read_file(store.path() / "damaged" / name), bytes);
}

// The cases are built before any store exists, so their actions take the store as a parameter. The
// hash of "hello" is known only from a store, which is why the finding for h:1 stops right before
// it, while the hash of "abc" is a constant and can be spelled out. Overwriting "hello" gives 2
// problems, the object and row h:1; emptying "abc" gives 3, the object and rows a:1 and b:1.
std::vector<DamageCase> damage_cases() {
  return {
      {"object bytes changed",
       [](const MadeStore& s) { write_file(s.path() / s.hello_hash, "abc"); },
       "its bytes hash to " + abc_hash, 2, 1,
       [](const MadeStore& s) { expect_moved(s, s.hello_hash, "abc"); }},
      {"object truncated to nothing",
       [](const MadeStore& s) { write_file(s.path() / abc_hash, ""); },
       "Damaged object " + abc_hash + " (0 bytes): its bytes hash to " + empty_hash, 3, 1,
       [](const MadeStore& s) { expect_moved(s, abc_hash, ""); }},
      {"hash-named directory",
       [](const MadeStore& s) { fs::create_directory(s.path() / "555"); },
       "Not an object file (named by a hash, but not a regular file): 555", 1, 0,
       [](const MadeStore& s) { EXPECT_TRUE(fs::is_directory(s.path() / "damaged" / "555")); }},
      {"file not named by hash text",
       [](const MadeStore& s) { write_file(s.path() / "notes.txt", "mine"); },
       "Not named by hash text: \"notes.txt\"", 1, 0,
       [](const MadeStore& s) { expect_moved(s, "notes.txt", "mine"); }},
      {"hash text with a leading zero",
       [](const MadeStore& s) { write_file(s.path() / ("0" + abc_hash), "abc"); },
       "Not named by hash text: \"0" + abc_hash + "\"", 1, 0,
       [](const MadeStore& s) { expect_moved(s, "0" + abc_hash, "abc"); }},
      {"row names a missing object",
       [](const MadeStore& s) { run_sql(s.index(), "INSERT INTO objects VALUES ('m:1', '999', '{}');"); },
       "Row \"m:1\" names a missing object: 999", 1, 1, nullptr},
      {"object file removed",
       [](const MadeStore& s) { fs::remove(s.path() / s.hello_hash); },
       "Row \"h:1\" names a missing object: ", 1, 1, nullptr},
      {"row holds no hash text",
       [](const MadeStore& s) { run_sql(s.index(), "INSERT INTO objects VALUES ('x:1', 'zz', '{}');"); },
       "Row \"x:1\" holds a hash that is not hash text: \"zz\"", 1, 1, nullptr},
      {"metadata does not parse",
       [](const MadeStore& s) {
         // The JSON is cut off after the colon, so it fails in the parser itself. The array in the
         // next case does parse and is refused for not being an object.
         run_sql(s.index(), "UPDATE objects SET metadata = '{\"file_size\":' WHERE label_tag = 'a:1';");
       },
       "Row \"a:1\" holds metadata that does not parse: ", 1, 1, nullptr},
      {"metadata is not an object",
       [](const MadeStore& s) { run_sql(s.index(), "UPDATE objects SET metadata = '[1]' WHERE label_tag = 'b:1';"); },
       "Row \"b:1\" holds metadata that does not parse: not a JSON object", 1, 1, nullptr},
  };
}

TEST(StoreCheckTest, EachKindOfDamageIsFoundAndRepairedWithoutLosingContent) {
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case keeps the expected problem count exact: damage left from an
    // earlier case would add to it.
    MadeStore store;
    c.damage(store);
    std::vector<IndexRow> rows_before, rows_after;
    std::string error;
    ASSERT_TRUE(read_index_rows(store.index(), rows_before, error)) << error;
    // Taken after the damage was made, so it holds the damaged state that a plain check must leave
    // as it is.
    const auto before = exact_state(store.path());

    const CommandResult found = check_store_at(store.path());
    EXPECT_EQ(found.status, 1) << found.out << found.err;
    EXPECT_TRUE(contains(found.out, c.finding)) << found.out;
    const std::string count = std::to_string(c.problems) + (c.problems == 1 ? " problem found." : " problems found.");
    EXPECT_TRUE(contains(found.out, count)) << found.out;
    EXPECT_EQ(exact_state(store.path()), before) << "a check without --repair changes nothing";

    const CommandResult repaired = check_store_at(store.path(), true);
    EXPECT_EQ(repaired.status, c.status_after_repair) << repaired.out << repaired.err;
    if (c.after_repair) c.after_repair(store);
    ASSERT_TRUE(read_index_rows(store.index(), rows_after, error)) << error;
    EXPECT_EQ(rows_after.size(), rows_before.size()) << "rows are never edited";
    // The smaller count bounds the loop because a failed EXPECT on the sizes does not stop the
    // test, and indexing past the shorter vector would be undefined. Comparing by position relies
    // on both reads giving the same order.
    for (std::size_t i = 0; i < std::min(rows_after.size(), rows_before.size()); ++i) {
      EXPECT_EQ(rows_after[i].hash, rows_before[i].hash);
      EXPECT_EQ(rows_after[i].metadata, rows_before[i].metadata);
    }
  }
}

TEST(StoreCheckTest, ADamagedObjectMovedAsideIsHealedByUploadingItsBytes) {
  MadeStore store;
  // "jello" is as long as "hello", so the size gives nothing away and the damage can be found only
  // by hashing the bytes.
  write_file(store.path() / store.hello_hash, "jello");
  // Still 1 after the repair: the bad bytes are out of the way, but row h:1 now names an object
  // that is not there.
  EXPECT_EQ(check_store_at(store.path(), true).status, 1);
  const CommandResult moved = check_store_at(store.path());
  EXPECT_TRUE(contains(moved.out, "Row \"h:1\" names a missing object: " + store.hello_hash)) << moved.out;

  ASSERT_TRUE(store.server.start()) << store.server.stderr_text();
  EXPECT_EQ(store.server.get("/object/h:1").status, 404);
  // An object file is named by the hash of its bytes, so uploading "hello" under the new key h:2
  // creates the very file that h:1 names. The next line reads h:1 again although its row was never
  // touched.
  EXPECT_EQ(store.server.put("h:2", "hello").body, store.hello_hash);
  EXPECT_EQ(store.server.get("/object/h:1").body, "hello");
  store.server.stop();

  const CommandResult healed = check_store_at(store.path());
  EXPECT_EQ(healed.status, 0) << healed.out;
  // The file set aside is mentioned but is not a problem, so the status is 0 while it is still
  // there.
  EXPECT_TRUE(contains(healed.out, "Kept in damaged/: 1 file.")) << healed.out;
  EXPECT_EQ(read_file(store.path() / "damaged" / store.hello_hash), "jello");
}

TEST(StoreCheckTest, ASecondDamagedCopyIsKeptBesideTheFirst) {
  MadeStore store;
  for (const std::string bytes : {"first", "second"}) {
    // The first repair moved the file away, so the second pass creates it anew under the same
    // name. That forces a clash in damaged/, where a plain rename would overwrite "first"; the
    // later copy gets the suffix .1 instead.
    write_file(store.path() / abc_hash, bytes);
    EXPECT_EQ(check_store_at(store.path(), true).status, 1);
  }
  EXPECT_EQ(read_file(store.path() / "damaged" / abc_hash), "first");
  EXPECT_EQ(read_file(store.path() / "damaged" / (abc_hash + ".1")), "second");
}

TEST(StoreCheckTest, LeftoversAndUnnamedObjectsAreInformationRemovedOnlyByRepair) {
  MadeStore store;
  write_file(store.path() / "temp_1234", "half an upl");
  // An empty file under the hash of no bytes is a sound object. No row names it, which is worth a
  // note but is no damage, so the status stays 0 and the repair keeps it.
  write_file(store.path() / empty_hash, "");
  const CommandResult found = check_store_at(store.path());
  EXPECT_EQ(found.status, 0) << found.out;
  EXPECT_TRUE(contains(found.out, "Leftover upload file: \"temp_1234\" (11 bytes)")) << found.out;
  EXPECT_TRUE(contains(found.out, "No key names object " + empty_hash + " (0 bytes)")) << found.out;
  EXPECT_TRUE(contains(found.out, "Objects no key names: 1 (0 bytes)")) << found.out;
  EXPECT_TRUE(fs::exists(store.path() / "temp_1234"));

  const CommandResult repaired = check_store_at(store.path(), true);
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "Removed leftover upload file \"temp_1234\"")) << repaired.out;
  EXPECT_FALSE(fs::exists(store.path() / "temp_1234"));
  EXPECT_TRUE(fs::exists(store.path() / empty_hash)) << "content no key names is kept";
  EXPECT_FALSE(fs::exists(store.path() / "damaged")) << "no damaged folder without damage";
}

TEST(StoreCheckTest, RepairIsRefusedWhileAnotherProcessHoldsTheLock) {
  MadeStore store;
  write_file(store.path() / "temp_1", "x");
  write_file(store.path() / store.hello_hash, "damaged");
  const int fd = ::open((store.path() / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // LOCK_NB turns a lock that somebody else holds into a failed assertion instead of a test that
  // hangs. The lock belongs to this open descriptor and is released when it is closed below, after
  // which the same repair has to go through.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto before = exact_state(store.path());

  const CommandResult refused = check_store_at(store.path(), true);
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.err, "The store is in use")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "store.lock")) << refused.err;
  // Both the leftover upload and the damaged object are waiting to be dealt with, so an unchanged
  // state shows that the lock is taken before the first change.
  EXPECT_EQ(exact_state(store.path()), before);
  EXPECT_EQ(check_store_at(store.path()).status, 1) << "a plain check runs beside the holder";

  ::close(fd);
  // The repair now runs, and 1 is what remains: "hello" was moved aside and row h:1 names a
  // missing object.
  EXPECT_EQ(check_store_at(store.path(), true).status, 1);
  EXPECT_FALSE(fs::exists(store.path() / "temp_1"));
  EXPECT_TRUE(fs::exists(store.path() / "damaged" / store.hello_hash));
}

TEST(StoreCheckTest, DefaultStoreComesFromTheServiceConfiguration) {
  MadeStore store;
  ScratchDir home;
  fs::create_directories(home / ".config/crateward");
  // The tool is started with no arguments, so HOME is its one way to this file. The path is pasted
  // into the JSON without escaping, which works as long as the scratch path holds no quote or
  // backslash.
  write_file(home / ".config/crateward/config.json",
             "{\"object_store_path\": \"" + store.path().string() + "\", \"port\": 8123}");
  CommandOptions options;
  options.environment["HOME"] = home.path().string();
  const CommandResult result = check({}, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(contains(result.out, "Checking the store \"" + store.path().string() + "\"")) << result.out;
}

TEST(StoreCheckTest, CouldNotRunExitsWithTwo) {
  MadeStore store;
  ScratchDir dir;
  fs::create_directories(dir / "home-no-store/.config/crateward");
  // This configuration is valid JSON that lacks the store's path, and the next one is cut off in
  // the middle of a value. The two must give different messages.
  write_file(dir / "home-no-store/.config/crateward/config.json", "{\"port\": 8123}");
  fs::create_directories(dir / "home-bad/.config/crateward");
  write_file(dir / "home-bad/.config/crateward/config.json", "{\"port\": ");
  fs::create_directories(dir / "empty-store");
  write_file(dir / "a-file", "");

  // `environment` is laid over the tool's own, so a case that leaves it empty runs with the usual
  // HOME. `message` is looked for on standard error.
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown option", {"--frobnicate"}, {}, "Unknown argument: \"--frobnicate\""},
      {"stray argument", {store.path().string()}, {}, "Unknown argument"},
      {"--store without a path", {"--store"}, {}, "--store needs a path"},
      {"empty --store=", {"--store="}, {}, "--store needs a path"},
      {"store missing", {"--store", (dir / "nowhere").string()}, {}, "The store is not a directory"},
      {"store is a file", {"--store", (dir / "a-file").string()}, {}, "The store is not a directory"},
      {"store without index", {"--store", (dir / "empty-store").string()}, {}, "Cannot read the index"},
      {"no HOME", {}, {{"HOME", "\x01unset"}}, "HOME is not set"},
      {"no configuration", {}, {{"HOME", (dir / "nohome").string()}}, "Failed to open config file"},
      {"configuration names no store", {}, {{"HOME", (dir / "home-no-store").string()}}, "names no object_store_path"},
      {"configuration does not parse", {}, {{"HOME", (dir / "home-bad").string()}}, "config.json: not valid JSON: "},
      {"--config without a path", {"--config"}, {}, "--config needs a path"},
      {"--config names no file", {"--config", (dir / "nowhere.json").string()}, {}, "Failed to open config file"},
  };
  for (const Case& c : cases) {
    CommandOptions options;
    options.environment = c.environment;
    const CommandResult result = check(c.arguments, options);
    EXPECT_EQ(result.status, 2) << c.name << ": " << result.out << result.err;
    EXPECT_TRUE(contains(result.err, c.message)) << c.name << ": " << result.err;
    // Status 2 means that nothing was checked, so standard output has to stay empty: a script
    // reading it must not take a partial report for a result.
    EXPECT_EQ(result.out, "") << c.name;
  }
  // SQLite creates a missing database when it is opened in the default way, so a careless open
  // would turn a folder without an index into a store with an empty one.
  EXPECT_FALSE(fs::exists(dir / "empty-store/index.db")) << "the check creates no index";
  EXPECT_TRUE(fs::is_empty(dir / "empty-store"));
}

TEST(StoreCheckTest, HelpIsPrintedOnStandardOutputAndExitsZero) {
  for (const std::string option : {"--help", "-h"}) {
    const CommandResult result = check({option});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_TRUE(contains(result.out, "Usage: crateward-check [--config PATH] [--check-config] [--store PATH] [--repair]")) << result.out;
    EXPECT_TRUE(contains(result.out, "Exit status: 0")) << result.out;
    EXPECT_EQ(result.err, "");
  }
  // The usage text goes to standard output when it was asked for and to standard error when it
  // follows a mistake.
  const CommandResult unknown = check({"--nope"});
  EXPECT_TRUE(contains(unknown.err, "Usage: crateward-check")) << unknown.err;
}

TEST(StoreCheckTest, ProgressIsShownOnATerminalOnlyAndClearedBeforeTheFindings) {
  MadeStore store;
  write_file(store.path() / store.hello_hash, "abc");
  CommandOptions options;
  // With a terminal the progress and the findings both arrive in `result.out`, so their order can
  // be checked in one string.
  options.terminal = true;
  const CommandResult result = check({"--store", store.path().string()}, options);
  EXPECT_EQ(result.status, 1) << result.out;
  // The total is 27 bytes and not 29 because the 5 bytes of "hello" were overwritten with the 3 of
  // "abc": 3 + 3 + 21.
  EXPECT_TRUE(contains(result.out, "\rHashed 0 bytes of 27 bytes")) << result.out;
  // The carriage return goes back to the start of the line and the escape sequence erases to its
  // end. Without the erasing, the tail of a longer progress line would remain behind a shorter
  // finding.
  EXPECT_TRUE(contains(result.out, "\r\033[KDamaged object " + store.hello_hash)) << result.out;

  const CommandResult plain = check_store_at(store.path());
  EXPECT_EQ(plain.err, "");
  EXPECT_FALSE(contains(plain.out, "Hashed")) << plain.out;
}

// ---- root checking a store that another user owns ----

void give_tree(const fs::path& root, uid_t uid, gid_t gid) {
  // lchown changes a link itself and not what it points to, so handing over the tree cannot change
  // the owner of a file outside it.
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

// Runs `step` over and over in a child process that has become `user`, as
// the store's owner would race the check, until the racer goes out of scope.
class Racer {
 public:
  // The child gets a copy of the test's memory: what `step` changes in captured variables stays in
  // the child, and a test assertion made there would not reach the parent's results. `step` can
  // act on the parent's test only through the file system and inherited descriptors.
  Racer(const ScratchUser& user, const std::function<void()>& step) : child(::fork()) {
    if (child != 0) return;
    // The order matters: groups and group id must go while the process is still root, since after
    // setuid it may no longer change them. On failure _exit ends the child without running the
    // test program's exit handlers or going on with the test itself.
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid()) != 0 || ::setuid(user.uid()) != 0) ::_exit(10);
    while (true) step();
  }
  ~Racer() {
    // A failed fork leaves -1 here, and kill(-1, SIGKILL) would go to every process that root may
    // signal. Waiting after the kill makes sure the racer has really stopped before the test looks
    // at the files or puts them back.
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time, when its number might already
  // belong to another.
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;

 private:
  pid_t child;
};

// A store that a scratch user owns, in a home folder that user owns, as the
// package lays them out; beside the home a folder of root's with root's
// file in it, which no check may change.
class StoreOfAnotherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!root_needed_reason().empty()) {
      // On a developer's machine the tests are skipped without root, but in CI that is a failure,
      // so they cannot drop out unnoticed.
      if (running_in_ci()) FAIL() << root_needed_reason() << ", and CI=true runs every test";
      GTEST_SKIP() << root_needed_reason();
    }
    ASSERT_TRUE(user.usable()) << user.reason();
    // The store's owner has to pass through this folder of root's to reach its home, so others
    // need search permission on it.
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    fs::create_directory(home());
    fs::create_directory(outside());
    write_file(outside() / "passwd", "root:x:0:0:root:/root:/bin/sh\n");
    // The service runs here as root and creates files of root's, so the tree is handed over
    // afterwards. The store is built only at this point because its parent must exist first and a
    // skipped test should not start a service.
    store.emplace(store_path());
    give_tree(home(), user.uid(), user.gid());
    outside_before = exact_state(outside());
  }

  fs::path home() const { return top / "home"; }
  fs::path outside() const { return top / "outside"; }
  fs::path store_path() const { return home() / "store"; }
  void expect_outside_untouched() const { EXPECT_EQ(exact_state(outside()), outside_before); }
  // A file of the owner's in the store.
  void plant_file(const std::string& name, const std::string& bytes) const {
    write_file(store_path() / name, bytes);
    ASSERT_EQ(::lchown((store_path() / name).c_str(), user.uid(), user.gid()), 0);
  }
  // A link of the owner's in the store, in place of what had the name; that
  // is kept outside the store until restore() puts it back.
  void plant_link(const std::string& name, const fs::path& target) const {
    // symlink_status also sees an entry that is itself a dangling link. The original is renamed
    // rather than copied, so restore() brings back the same file with its owner, mode and times.
    if (fs::exists(fs::symlink_status(store_path() / name))) {
      fs::create_directory(saved());
      fs::rename(store_path() / name, saved() / name);
    }
    fs::create_symlink(target, store_path() / name);
    ASSERT_EQ(::lchown((store_path() / name).c_str(), user.uid(), user.gid()), 0);
  }

  void restore() const {
    if (!fs::exists(saved())) return;
    for (const auto& entry : fs::directory_iterator(saved())) {
      fs::rename(entry.path(), store_path() / entry.path().filename());
    }
  }
  // Inside the home so that a rename stays on one file system, but outside the store so that the
  // check does not meet the saved files.
  fs::path saved() const { return home() / "saved"; }

  ScratchUser user;
  // Members are destroyed in reverse order: the store goes first, then the folder that holds it,
  // then the user that owns the files.
  ScratchDir top;
  std::optional<MadeStore> store;
  std::map<std::string, std::string> outside_before;
};

// Links the owner plants before the check, each aimed at root's folder:
// none is followed, the check stops where it meets one, and root's folder
// stays as it was.
TEST_F(StoreOfAnotherUser, PlantedLinksAreNeverFollowed) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // name in the store, target in root's folder
    int repair_status;
    std::string message;
  };
  // A link to a missing target matters as much as one to a real file: opening "store.lock" with
  // O_CREAT through such a link would create "made-by-root" in root's folder, and the snapshot
  // would show it. In the last case the links are merely entries with odd contents, so they are
  // moved aside and the status is 0.
  const std::vector<Case> cases = {
      {"store.lock to a missing file", {{"store.lock", "made-by-root"}}, 2,
       "The store's lock \"" + (store_path() / "store.lock").string() + "\" is a symbolic link"},
      {"store.lock to root's file", {{"store.lock", "passwd"}}, 2, "is a symbolic link"},
      {"damaged/ to root's folder", {{"damaged", "."}}, 2,
       "\"" + (store_path() / "damaged").string() + "\" is a symbolic link"},
      {"index.db to root's file", {{"index.db", "passwd"}}, 2, "Cannot read the index"},
      {"index.db-shm beside a log", {{"index.db-shm", "shm"}}, 2, "Cannot read the index"},
      {"objects and an upload file", {{"555", "passwd"}, {"temp_1", "passwd"}}, 0, "Moved \"555\" to damaged/555"},
  };
  // The service was stopped without a checkpoint, so its log and the log's
  // index are there for SQLite to open.
  ASSERT_TRUE(fs::exists(store_path() / "index.db-wal"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, target] : c.links) plant_link(name, outside() / target);
    // The plain check is judged here by its effect on root's folder; its status is not compared.
    const CommandResult checked = check_store_at(store_path());
    expect_outside_untouched();
    const CommandResult repaired = check_store_at(store_path(), true);
    EXPECT_EQ(repaired.status, c.repair_status) << repaired.out << repaired.err;
    EXPECT_TRUE(contains(repaired.out + repaired.err, c.message)) << repaired.out << repaired.err;
    expect_outside_untouched();
    for (const auto& [name, target] : c.links) {
      // A link that stopped the repair is still in the store, while one that was moved is in
      // damaged/. The link named temp_1 must be kept too, and not be removed as a leftover upload.
      const fs::path kept = fs::is_symlink(store_path() / name) ? store_path() / name : store_path() / "damaged" / name;
      EXPECT_TRUE(fs::is_symlink(kept)) << name << " is kept as the link it was";
      fs::remove(kept);
    }
    // This removes an empty folder but throws on one with contents, so it also shows that the
    // repair put nothing there besides the planted links.
    fs::remove(store_path() / "damaged");
    restore();
    EXPECT_EQ(check_store_at(store_path()).status, 0) << "the store is whole again";
  }
}

// The owner watches damaged/ and swaps it for a link to root's folder once
// the first file was moved into it: the repair notices before the next move.
TEST_F(StoreOfAnotherUser, DamagedFolderSwappedForALinkDuringTheRepairStopsIt) {
  // Many files make the repair last long enough for the racer to get in between two moves. The
  // race can still be lost, so it is repeated until one round is stopped.
  constexpr int files = 3000;
  constexpr int rounds = 20;
  int stopped = 0;
  for (int round = 0; round < rounds && stopped == 0; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(store_path() / "damaged");
    for (int i = 0; i < files; ++i) plant_file("f" + std::to_string(i), "x");
    const fs::path watched = home() / ("watched" + std::to_string(round));
    const fs::path damaged = store_path() / "damaged";
    const fs::path first = damaged / "f0";
    const fs::path target = outside();
    CommandResult repaired;
    {
      Racer racer(user, [&] {
        struct stat status {};
        // After the swap `first` leads through the link into root's folder, where there is no f0,
        // so lstat fails and the racer does nothing more in this round.
        if (::lstat(first.c_str(), &status) == 0 && ::rename(damaged.c_str(), watched.c_str()) == 0) {
          ::symlink(target.c_str(), damaged.c_str());
        }
      });
      repaired = check_store_at(store_path(), true);
    }
    expect_outside_untouched();
    // 0 means the repair finished before the swap could matter. 1 would be wrong in either case,
    // since no row is affected by these files.
    EXPECT_TRUE(repaired.status == 0 || repaired.status == 2) << repaired.out << repaired.err;
    if (repaired.status == 2) {
      ++stopped;
      EXPECT_TRUE(contains(repaired.err, "\"" + damaged.string() + "\" was replaced while the check ran"))
          << repaired.err;
    }
    // Every file is in the store, its damaged folder or the folder the
    // owner moved that to: nothing went anywhere else.
    int found = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      // The planted files are the entries whose names start with "f". The iterator does not enter
      // linked folders, so a file that ended up in root's folder would be missing from the count.
      found += entry.path().filename().string().rfind('f', 0) == 0 && entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(found, files);
    // A stopped repair leaves files in the store. Removing a name that is already gone is no
    // error, so the loop need not know which were moved.
    for (int i = 0; i < files; ++i) fs::remove(store_path() / ("f" + std::to_string(i)));
    fs::remove_all(watched);
  }
  EXPECT_EQ(stopped, 1) << "the swap was never seen in " << rounds << " rounds";
}

// The owner, who owns the store's parent, swaps the store folder for a link
// to root's folder as soon as the check reads a 1 GiB object: the repair
// notices before it changes anything, and never works in root's folder.
TEST_F(StoreOfAnotherUser, StoreFolderSwappedForALinkWhileHashingStopsTheRepair) {
  constexpr int rounds = 3;
  constexpr std::uint64_t large = 1ULL << 30;
  const fs::path away = home() / "store.away";
  const fs::path store_folder = store_path();
  const fs::path target = outside();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path object = store_path() / abc_hash;
    // The object keeps the name of "abc" but has other contents, so the repair has something to
    // move. Its size keeps the hashing busy while the swap happens, and being sparse it needs
    // little disk space.
    write_sparse_file(object, large, "not abc", large / 2);
    ASSERT_EQ(::lchown(object.c_str(), user.uid(), user.gid()), 0);
    // The watch is set before the check starts, so its first read is seen.
    FileDescriptor reads(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(reads.valid());
    ASSERT_GE(::inotify_add_watch(reads.get(), object.c_str(), IN_ACCESS), 0);
    CommandResult repaired;
    {
      bool swapped = false;
      Racer racer(user, [&] {
        // The racer polls the descriptor it inherited. The event is never read, so poll would
        // report it again each time; `swapped` keeps the child from renaming twice. The 100 ms
        // limit merely lets the loop go round while nothing is happening.
        pollfd ready{reads.get(), POLLIN, 0};
        if (swapped || ::poll(&ready, 1, 100) != 1) return;
        swapped = ::rename(store_folder.c_str(), away.c_str()) == 0 &&
                  ::symlink(target.c_str(), store_folder.c_str()) == 0;
      });
      repaired = check_store_at(store_folder, true);
    }
    expect_outside_untouched();
    EXPECT_EQ(repaired.status, 2) << repaired.out << repaired.err;
    EXPECT_TRUE(contains(repaired.err, "The store \"" + store_folder.string() + "\" was replaced while the check ran"))
        << repaired.err;
    // The link has to go before the real folder can be renamed back; fs::remove deletes the link
    // and not what it points to. Both steps ask first, so a round in which the swap did not happen
    // can be cleaned up as well.
    if (fs::is_symlink(store_folder)) fs::remove(store_folder);
    if (fs::exists(away)) fs::rename(away, store_folder);
    EXPECT_EQ(fs::file_size(object), large) << "the object was not moved";
    EXPECT_FALSE(fs::exists(store_path() / "damaged"));
  }
}

// The owner swaps an object file that was listed for a link to root's file
// while an earlier 1 GiB object is hashed: the check stops at that name
// instead of reading through the link.
TEST_F(StoreOfAnotherUser, ObjectSwappedForALinkAfterTheListingStopsTheCheck) {
  // As text "4952883123889572249" sorts before "999", although it is far larger as a number. The
  // test needs this order: "999" has to be still waiting when the racer replaces it.
  const fs::path large = store_path() / abc_hash;  // hashed before "999"
  write_sparse_file(large, 1ULL << 30, "not abc", 1ULL << 29);
  ASSERT_EQ(::lchown(large.c_str(), user.uid(), user.gid()), 0);
  plant_file("999", "x");
  FileDescriptor reads(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(reads.valid());
  ASSERT_GE(::inotify_add_watch(reads.get(), large.c_str(), IN_ACCESS), 0);
  const fs::path later = store_path() / "999";
  const fs::path target = outside() / "passwd";
  CommandResult repaired;
  {
    bool swapped = false;
    Racer racer(user, [&] {
      pollfd ready{reads.get(), POLLIN, 0};
      if (swapped || ::poll(&ready, 1, 100) != 1) return;
      // symlink fails on a name that exists, so the file is unlinked first. If the check came to
      // the name between the two calls it would find nothing there, but it is still hashing the
      // large object.
      swapped = ::unlink(later.c_str()) == 0 && ::symlink(target.c_str(), later.c_str()) == 0;
    });
    repaired = check_store_at(store_path(), true);
  }
  expect_outside_untouched();
  EXPECT_EQ(repaired.status, 2) << repaired.out << repaired.err;
  EXPECT_TRUE(contains(repaired.err, "\"" + later.string() + "\" was a regular file and is now a symbolic link"))
      << repaired.err;
  EXPECT_TRUE(fs::is_symlink(later));
  // The large object was already known to be damaged when the check stopped, so the absence of the
  // folder shows that moving begins only after the hashing is done.
  EXPECT_FALSE(fs::exists(store_path() / "damaged")) << "nothing was moved";
}

// What root's repair creates belongs to the store's owner, and it can read
// only what the owner can: a file of root's is unreadable to it.
TEST_F(StoreOfAnotherUser, RootRepairsAsTheStoreOwner) {
  // The repair has to create the lock file itself, so its owner shows which user the tool was
  // working as.
  fs::remove(store_path() / "store.lock");
  plant_file(store->hello_hash, "damaged");
  write_file(store_path() / "555", "root's own");
  // Mode 0600 on a file of root's shuts out the store's owner. Root could read it regardless, so
  // the "Permission denied" below shows that the tool gave up its privileges before opening
  // objects.
  ASSERT_EQ(::chmod((store_path() / "555").c_str(), 0600), 0);
  const CommandResult repaired = check_store_at(store_path(), true);
  EXPECT_EQ(repaired.status, 1) << repaired.out << repaired.err;
  EXPECT_TRUE(contains(repaired.out, "Checking as the store's owner: user " + std::to_string(user.uid()) +
                                         ", group " + std::to_string(user.gid())))
      << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "Unreadable object 555: Permission denied")) << repaired.out;
  // The lock file and the folder are created by the repair; the damaged object was the owner's
  // before and must stay so when it is moved.
  for (const std::string& name : std::vector<std::string>{"store.lock", "damaged", "damaged/" + store->hello_hash}) {
    struct stat status {};
    ASSERT_EQ(::lstat((store_path() / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_uid, user.uid()) << name;
    EXPECT_EQ(status.st_gid, user.gid()) << name;
  }
}

TEST(StoreCheckAsRootTest, AStoreRootOwnsIsCheckedAsRoot) {
  if (!root_needed_reason().empty()) {
    if (running_in_ci()) FAIL() << root_needed_reason() << ", and CI=true runs every test";
    GTEST_SKIP() << root_needed_reason();
  }
  MadeStore store;
  fs::remove(store.path() / "store.lock");
  write_file(store.path() / "555", "root's own");
  // No permission bits are left, so just a process with root's privileges can read the file.
  // Reporting it as damaged, and not as unreadable, shows that the tool stayed root.
  ASSERT_EQ(::chmod((store.path() / "555").c_str(), 0), 0);
  const CommandResult repaired = check_store_at(store.path(), true);
  // No row names 555, so moving it aside leaves no problem and the status is 0, unlike the repair
  // of "hello" in the tests above.
  EXPECT_EQ(repaired.status, 0) << repaired.out << repaired.err;
  EXPECT_FALSE(contains(repaired.out, "Checking as the store's owner")) << repaired.out;
  EXPECT_TRUE(contains(repaired.out, "Damaged object 555")) << "root reads a file of mode 0: " << repaired.out;
  for (const std::string name : {"store.lock", "damaged", "damaged/555"}) {
    struct stat status {};
    ASSERT_EQ(::lstat((store.path() / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_uid, 0u) << name;
  }
}

}  // namespace
}  // namespace crateward::testing
