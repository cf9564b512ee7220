// The command line of both programs and --check-config, through the real
// binaries: arguments or a configuration file in, exit status and the exact
// lines out. Also the version where a client sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "command.h"
#include "scratch.h"
#include "server_process.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;

// rfind with position 0 can match only at the very start, so the rest of a long text is not
// searched. An empty prefix matches every text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// One run of one program. An empty `out` or `err` is exact too: the run must then leave that
// stream empty, so a usage error that also printed to standard output would fail its row.
struct ArgumentsRow {
  std::string program;  // CRATEWARD_BINARY or CRATEWARD_CHECK_BINARY
  std::vector<std::string> arguments;
  int status;
  std::string out;  // exact, or the beginning when it ends in "..."
  std::string err;  // the same
};

// Compares `text` with `expected`, which may end in "..." to say that only
// its beginning is known.
void expect_text(const std::string& text, const std::string& expected, const std::string& shown) {
  const std::string ellipsis = "...";
  // The size test comes first because `expected` is often "". There size() - 3 would wrap to a
  // huge position and compare would throw std::out_of_range. "Usage: crateward..." is cut to
  // "Usage: crateward", and only that much of `text` has to agree.
  if (expected.size() >= ellipsis.size() && expected.compare(expected.size() - 3, 3, ellipsis) == 0) {
    EXPECT_TRUE(starts_with(text, expected.substr(0, expected.size() - 3))) << shown << ":\n" << text;
  } else {
    EXPECT_EQ(text, expected) << shown;
  }
}

// Nothing of these starts a server or writes a configuration: HOME stays
// empty.
TEST(CommandLine, BothProgramsTakeTheSameOptions) {
  const std::string version = release_version();
  // An empty version would make the rows below expect "crateward \n", so the test stops here
  // instead of comparing against it.
  ASSERT_FALSE(version.empty());
  const std::string service = CRATEWARD_BINARY, check = CRATEWARD_CHECK_BINARY;
  // The statuses fall into three groups: 0 for help and version on standard output, 2 for
  // arguments that are not understood, with the usage after the message on standard error, and 1
  // for a configuration that cannot be opened. The row with --version before --bogus pins down
  // that a bad argument wins even after a good one, with nothing on standard output.
  const std::vector<ArgumentsRow> rows = {
      {service, {"--help"}, 0, "Usage: crateward [--config PATH] [--check-config]\n...", ""},
      {service, {"-h"}, 0, "Usage: crateward [--config PATH] [--check-config]\n...", ""},
      {service, {"--version"}, 0, "crateward " + version + "\n", ""},
      {service, {"-V"}, 0, "crateward " + version + "\n", ""},
      {service, {"--bogus"}, 2, "", "Unknown argument: \"--bogus\"\nUsage: crateward [--config PATH]..."},
      {service, {"serve"}, 2, "", "Unknown argument: \"serve\"\nUsage: crateward [--config PATH]..."},
      {service, {"--config"}, 2, "", "--config needs a path\nUsage: crateward..."},
      {service, {"--config="}, 2, "", "--config needs a path\nUsage: crateward..."},
      {service, {"--version", "--bogus"}, 2, "", "Unknown argument: \"--bogus\"\n..."},
      {service, {"--check-config"}, 1, "", "Failed to open config file: HOME/.config/crateward/config.json\n"},
      {check, {"--help"}, 0, "Usage: crateward-check [--config PATH] [--check-config] [--store PATH] [--repair]\n...",
       ""},
      {check, {"--version"}, 0, "crateward-check " + version + "\n", ""},
      {check, {"-V"}, 0, "crateward-check " + version + "\n", ""},
      {check, {"--bogus"}, 2, "", "Unknown argument: \"--bogus\"\nUsage: crateward-check..."},
      {check, {"--config"}, 2, "", "--config needs a path\nUsage: crateward-check..."},
      {check, {"--check-config"}, 1, "", "Failed to open config file: HOME/.config/crateward/config.json\n"},
  };
  for (const ArgumentsRow& row : rows) {
    // A new directory for each row, so that the emptiness check at the end of the loop speaks of
    // this run alone. It also gives the --check-config rows a HOME without a configuration, which
    // is why they expect the failure to open the default path.
    ScratchDir home;
    CommandOptions options;
    options.environment["HOME"] = home.path().string();
    std::vector<std::string> argv = {row.program};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    const CommandResult result = run_command(argv, options);
    std::string shown = fs::path(row.program).filename().string();
    for (const auto& argument : row.arguments) shown += " " + argument;
    EXPECT_EQ(result.status, row.status) << shown << "\n" << result.out << result.err;
    std::string err = result.err;
    // The scratch path differs from run to run, so it is put back to the word HOME that the rows
    // use. Only standard error is rewritten; no row expects a path on standard output. The search
    // may restart from the beginning each time because the replacement does not contain the path.
    for (auto at = err.find(home.path().string()); at != std::string::npos; at = err.find(home.path().string())) {
      err.replace(at, home.path().string().size(), "HOME");
    }
    expect_text(result.out, row.out, shown);
    expect_text(err, row.err, shown);
    EXPECT_TRUE(fs::is_empty(home.path())) << shown << " wrote below HOME";
  }
}

// One configuration file and what --check-config must say of it. With status 0 `lines` is empty
// and standard error has to be empty as well.
struct ConfigRow {
  const char* name;
  std::string text;  // "STORE" stands for a store directory of the test's
  int status;
  std::vector<std::string> lines;  // on standard error, after "PATH: " unless they start with "="
};

#ifdef CRATEWARD_WITH_BACKENDS
// Expected results follow this constant, so the tests have to be compiled with the same backend
// setting as the binaries they run.
constexpr bool backends_built = true;
#else
constexpr bool backends_built = false;
#endif

// A file that selects the shared backends and is otherwise sound: ok where
// the binaries have the backends.
ConfigRow sound_shared_row(const char* name, std::string text) {
  if (backends_built) return {name, std::move(text), 0, {}};
  // The "=" marks a message about the build and not about a member of the file, so it is expected
  // without the configuration's path in front.
  return {name, std::move(text), 1,
          {"=A shared backend is selected, but this build has none (build with -DCRATEWARD_BACKENDS=ON)"}};
}

// Every whole-number member and its bounds as the README gives them, in
// the order of their names (the order of the problems).
struct WholeMember {
  const char* path;  // as the problem names it
  // Kept as text because the bounds are pasted unchanged into both the JSON and the expected
  // message, and can take a suffix such as ".0" or ".5".
  std::string low, high;
};
// The order matters twice: the expected problems are listed in it, and whole_members_row picks its
// values by position, from values[0] for "max_bytes" to values[6] for "port". A member added or
// moved here needs the same change in the JSON text there.
const std::vector<WholeMember> whole_members = {
    {"\"cache\".\"max_bytes\"", "1", "1125899906842624"}, {"\"index\".\"listing_pool\"", "1", "1000"},
    {"\"index\".\"pool\"", "1", "1000"},                   {"\"index\".\"timeout_ms\"", "1", "600000"},
    {"\"objects\".\"connections\"", "1", "1000"},           {"\"objects\".\"timeout_ms\"", "1", "600000"},
    {"\"port\"", "0", "65535"},
};

// One more or one less than a number written in decimal (never below 0 but
// for "0" - 1).
std::string next_to(const std::string& number, int step) {
  // The arithmetic below is unsigned, where 0 - 1 would come out as 18446744073709551615. The low
  // bound of "port" is the one that gets here.
  if (number == "0" && step < 0) return "-1";
  // A step of -1 becomes the largest unsigned value, and adding it wraps around to one less: "1"
  // gives "0". With a step of 1, "65535" gives "65536".
  return std::to_string(std::stoull(number) + static_cast<unsigned long long>(static_cast<long long>(step)));
}

// A configuration that sets every whole-number member, each to what
// `value` gives for its bounds; the problems when `refused`.
ConfigRow whole_members_row(const char* name, bool refused,
                            const std::function<std::string(const WholeMember&)>& value) {
  std::vector<std::string> values;
  std::vector<std::string> lines;
  for (const WholeMember& member : whole_members) {
    values.push_back(value(member));
    // The problem has to quote the number just as the file spells it, hence values.back(): for
    // "port" with 0.5 the line ends in "from 0 to 65535, not 0.5".
    if (refused) {
      lines.push_back("member " + std::string(member.path) + " must be a whole number from " + member.low + " to " +
                      member.high + ", not " + values.back());
    }
  }
  // The values go in without quotes, so JSON reads them as numbers. All other members are sound
  // and complete, which leaves the whole numbers as the only possible problems.
  const std::string text =
      R"({"object_store_path": "STORE", "cache": {"path": "STORE/cache", "max_bytes": )" + values[0] +
      R"(}, "index": {"postgres": "host=db", "listing_pool": )" + values[1] + R"(, "pool": )" + values[2] +
      R"(, "timeout_ms": )" + values[3] + R"(}, "objects": {"s3": {"endpoint": "http://h", "bucket": "b",
      "region": "r", "access_key": "a", "secret_key": "s"}, "connections": )" + values[4] +
      R"(, "timeout_ms": )" + values[5] + R"(}, "port": )" + values[6] + "}";
  // The text selects shared backends, so an accepted one depends on the build. A refused one does
  // not: its member problems are expected alone, without the line about missing backends, in
  // either build.
  if (!refused) return sound_shared_row(name, text);
  return {name, text, 1, lines};
}

// One rule for every whole number: its bounds are taken, written as an
// integer or with a zero fraction, and the next numbers out and fractions
// are refused, each with the member's bounds.
std::vector<ConfigRow> whole_number_rows() {
  // Each row moves all seven members at once, so one run checks every bound of its kind. The
  // fractions are the low bound plus a half, such as 1.5, which lies inside the range and can be
  // refused only for not being whole.
  return {
      whole_members_row("low bounds", false, [](const WholeMember& m) { return m.low; }),
      whole_members_row("high bounds", false, [](const WholeMember& m) { return m.high; }),
      whole_members_row("high bounds with a zero fraction", false, [](const WholeMember& m) { return m.high + ".0"; }),
      whole_members_row("below the low bounds", true, [](const WholeMember& m) { return next_to(m.low, -1); }),
      whole_members_row("above the high bounds", true, [](const WholeMember& m) { return next_to(m.high, 1); }),
      whole_members_row("fractions", true, [](const WholeMember& m) { return m.low + ".5"; }),
  };
}

// Every problem is one line, named by its member, printed once; problems
// that start-up finds only later (the store directory, the backends) are
// found without starting anything.
TEST(CommandLine, CheckConfigNamesEveryProblemOnce) {
  // Lines are compared in order. Within one object the members present come first, sorted by name
  // with capitals ahead ("Host" before "colour"), and the missing ones follow, as "region",
  // "access_key" and "secret_key" do after "regoin". A wrong number is quoted by value, a wrong
  // string only by its type.
  std::vector<ConfigRow> rows = {
      {"ok", R"({"write_tokens": ["t"], "object_store_path": "STORE", "host": "127.0.0.1", "port": 8123,
                 "access_log": false})",
       0, {}},
      {"store not made yet", R"({"object_store_path": "STORE/new/deeper"})", 0, {}},
      {"misspelt members",
       R"({"write_token": ["t"], "prot": 80, "object_store_path": "STORE", "Host": "x", "colour": 1})", 1,
       {"unknown member \"Host\" (did you mean \"host\"?)", "unknown member \"colour\"",
        "unknown member \"prot\" (did you mean \"port\"?)",
        "unknown member \"write_token\" (did you mean \"write_tokens\"?)"}},
      {"types and ranges",
       R"({"port": "18763", "host": 5, "write_tokens": [1], "object_store_path": "STORE", "access_log": 1})", 1,
       {"member \"access_log\" must be true or false, not 1", "member \"host\" must be a text, not 5",
        "member \"port\" must be a whole number from 0 to 65535, not a string",
        "member \"write_tokens\" must be a list of texts (an item is 1), not an array"}},
      {"port wraps no more", R"({"port": 70000, "object_store_path": "STORE"})", 1,
       {"member \"port\" must be a whole number from 0 to 65535, not 70000"}},
      {"shared backends", R"({"object_store_path": "STORE", "index": {"postgre": "x"},
                               "objects": {"s3": {"endpoint": "http://h", "bucket": "", "regoin": "r"}}})",
       1,
       {"unknown member \"index\".\"postgre\" (did you mean \"postgres\"?)", "member \"index\".\"postgres\" is missing",
        "member \"objects\".\"s3\".\"bucket\" must be a non-empty text, not an empty string",
        "unknown member \"objects\".\"s3\".\"regoin\" (did you mean \"region\"?)",
        "member \"objects\".\"s3\".\"region\" is missing", "member \"objects\".\"s3\".\"access_key\" is missing",
        "member \"objects\".\"s3\".\"secret_key\" is missing"}},
      {"deadlines and cache", R"({"object_store_path": "STORE", "cache": {"path": "", "max_bytes": -1, "size": 1},
                                   "objects": {"s3": {"endpoint": "http://h", "bucket": "b", "region": "r",
                                                      "access_key": "a", "secret_key": "s"},
                                               "timeout_ms": 0, "connections": "8"}})",
       1,
       {"member \"cache\".\"max_bytes\" must be a whole number from 1 to 1125899906842624, not -1",
        "member \"cache\".\"path\" must be a non-empty text, not an empty string",
        "unknown member \"cache\".\"size\"",
        "member \"objects\".\"connections\" must be a whole number from 1 to 1000, not a string",
        "member \"objects\".\"timeout_ms\" must be a whole number from 1 to 600000, not 0"}},
      {"index limits out of range", R"({"object_store_path": "STORE",
                                        "index": {"postgres": "host=db", "timeout_ms": 0, "pool": 2.5,
                                                  "listing_pool": "2"}})",
       1,
       {"member \"index\".\"listing_pool\" must be a whole number from 1 to 1000, not a string",
        "member \"index\".\"pool\" must be a whole number from 1 to 1000, not 2.5",
        "member \"index\".\"timeout_ms\" must be a whole number from 1 to 600000, not 0"}},
      {"store under a file", R"({"object_store_path": "STORE/a-file/store"})", 1,
       {"=Object store directory cannot be used: \"STORE/a-file/store\" - \"STORE/a-file\" is not a directory"}},
      {"store writable by others", R"({"object_store_path": "STORE/open"})", 1,
       {"=Object store directory is writable by others: \"STORE/open\""}},
      {"empty store path", R"({"object_store_path": ""})", 1, {"=Object store path is empty"}},
      // crateward itself once said that its build had no shared backends.
      sound_shared_row("shared backends in a build with them", R"({"object_store_path": "STORE",
          "index": {"postgres": "host=db"}, "objects": {"s3": {"endpoint": "http://h", "bucket": "b", "region": "r",
          "access_key": "a", "secret_key": "s"}}})"),
  };
  // The returned vector lives until this loop ends, so its rows can be moved out instead of
  // copied.
  for (ConfigRow& row : whole_number_rows()) rows.push_back(std::move(row));
  for (const ConfigRow& row : rows) {
    ScratchDir dir;
    const fs::path store = dir / "store";
    // Makes the store and "open" in one call. Both this directory and "a-file" exist for every
    // row, though only the rows about an unusable store name them.
    fs::create_directories(store / "open");
    // The mode is set afterwards because the umask usually takes the write bit for others away
    // when a directory is created.
    ASSERT_EQ(::chmod((store / "open").c_str(), 0777), 0);
    write_file(store / "a-file", "");
    std::string text = row.text;
    // Ends only if the scratch path itself does not contain "STORE". The path goes into the JSON
    // unescaped, so it must not hold quotes or backslashes either.
    for (auto at = text.find("STORE"); at != std::string::npos; at = text.find("STORE")) {
      text.replace(at, 5, store.string());
    }
    const fs::path config = dir / "config.json";
    write_file(config, text);
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    const CommandResult result = run_command({CRATEWARD_BINARY, "--config", config.string(), "--check-config"});
    std::string expected;
    // A copy, because the row is const and the placeholder is replaced in place.
    for (std::string line : row.lines) {
      for (auto at = line.find("STORE"); at != std::string::npos; at = line.find("STORE")) {
        line.replace(at, 5, store.string());
      }
      // "=Object store path is empty" is expected without its "=", while "unknown member
      // \"colour\"" gets the configuration's path and ": " in front. Both end in a newline.
      expected += (line[0] == '=' ? line.substr(1) : config.string() + ": " + line) + "\n";
    }
    EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.err;
    // Comparing the whole stream is what proves "once": a repeated, extra or reordered line fails
    // the row.
    EXPECT_EQ(result.err, expected) << row.name;
    EXPECT_EQ(result.out, row.status == 0 ? "configuration ok\n" : "") << row.name;
    // Looking at the upper directory is enough for "STORE/new/deeper", since neither level may be
    // made.
    EXPECT_FALSE(fs::exists(store / "new")) << row.name << ": the check made the store";
    EXPECT_FALSE(fs::exists(store / "index.db")) << row.name << ": the check opened an index";
  }
}

// A running service holds its store's lock; the check never takes it.
TEST(CommandLine, CheckConfigOfARunningServiceSaysOk) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  CommandOptions options;
  // No --config is given, so the check looks below HOME. With the server's own HOME it finds a
  // configuration there; an empty one would end in status 1.
  options.environment["HOME"] = server.home().string();
  const CommandResult result = run_command({CRATEWARD_BINARY, "--check-config"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "configuration ok\n");
  EXPECT_EQ(result.err, "");
}

TEST(CommandLine, TheVersionIsInTheServerHeaderAndTheBuildInfoMetric) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string version = release_version();
  // A route that is unknown and an object that is missing are asked for on purpose: the header has
  // to be on such answers too, not just on successful ones.
  for (const std::string target : {"/", "/no-such-route", "/object/missing:key"}) {
    EXPECT_EQ(server.get(target).header("Server"), "crateward/" + version) << target;
  }
  EXPECT_EQ(server.put("a:b", "abc").header("Server"), "crateward/" + version);
  // The version is part of the sample's label, so the lookup itself checks it; the value is
  // expected to be 1.
  EXPECT_EQ(metric_value(server, "crateward_build_info{version=\"" + version + "\"}"), 1);
}

}  // namespace
}  // namespace crateward::testing
