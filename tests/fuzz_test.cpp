// Seeded fuzzing with a fixed budget: the configuration loader on generated
// and on mutated JSON files, and the label:tag key parser, directly and
// through the upload route of the real binary. Each run draws the same cases;
// CRATEWARD_FUZZ_ITERATIONS sets a longer budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>

#include "service/config.h"
#include "budget.h"
#include "digests.h"
#include "printable.h"
#include "programs.h"
#include "store_state.h"
#include "service/service.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Random = std::mt19937_64;

// Each fuzz test adds its own offset, 0 to 3, so that their random streams differ. The tests print
// the seed they used.
constexpr std::uint64_t fuzz_seed = 0xc0ffee5eed;

// Cases per loop: CRATEWARD_FUZZ_ITERATIONS when set, else a short budget.
int iterations() {
  // A variable set to the empty string counts as unset.
  if (const char* text = std::getenv("CRATEWARD_FUZZ_ITERATIONS"); text && *text) {
    // atoi gives 0 for text that is no number, and max lifts that and negative values to one case,
    // so a loop never runs empty.
    return std::max(1, std::atoi(text));
  }
  return budget(2000);
}

// Both ends are included, so an index into a container needs size - 1 as `high`. The standard
// leaves the distribution's algorithm open: another standard library may draw other cases from the
// same seed.
int pick(Random& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
bool chance(Random& random, int percent) { return pick(random, 0, 99) < percent; }

// `max_length` counts pieces, not bytes, and a piece such as "$HOME" has five. The non-ASCII
// pieces are complete UTF-8 sequences, which keeps the text valid UTF-8; json::dump throws on
// anything else.
std::string random_text(Random& random, int max_length) {
  static const std::vector<std::string> pieces = {"a", "Z", "0", "/", ".", " ", "-", ":", "\"", "\\", "\n", "\t",
                                                  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x93\xa6", "~", "$HOME", "%"};
  std::string text;
  const int length = pick(random, 0, max_length);
  for (int i = 0; i < length; ++i) text += pieces[pick(random, 0, static_cast<int>(pieces.size()) - 1)];
  return text;
}

// ---- the configuration loader ----

// What a loaded configuration holds before the load, so that every field the
// file does not set can be told apart.
ServerConfig sentinel_config() {
  ServerConfig config;
  config.write_tokens = {"sentinel-token"};
  config.object_store_path = "/sentinel/store";
  config.host = "sentinel-host";
  config.port = 4242;
  return config;
}

// Only these four settings are compared. A further setting goes unchecked until it is added here,
// in sentinel_config and in describe. Paths compare element by element, so "a//b" equals "a/b".
bool same_config(const ServerConfig& a, const ServerConfig& b) {
  return a.write_tokens == b.write_tokens && a.object_store_path == b.object_store_path && a.host == b.host &&
         a.port == b.port;
}

std::string describe(const ServerConfig& config) {
  json tokens = config.write_tokens;
  return "tokens " + tokens.dump() + ", store \"" + config.object_store_path.string() + "\", host \"" +
         config.host + "\", port " + std::to_string(config.port);
}

// A JSON value of any type but the listed ones.
json wrong_value(Random& random, const std::set<json::value_t>& allowed) {
  // Draws until the type is not in `allowed`. An empty set accepts the first draw; a set that
  // covered every type drawn below would loop for ever.
  while (true) {
    json value;
    switch (pick(random, 0, 7)) {
      case 0: value = nullptr; break;
      case 1: value = chance(random, 50); break;
      case 2: value = pick(random, -1000, 1000); break;
      case 3: value = pick(random, -1000, 1000) + 0.5; break;
      case 4: value = random_text(random, 6); break;
      case 5: value = json::array({random_text(random, 3), pick(random, 0, 9)}); break;
      case 6: value = json::object({{"k", random_text(random, 3)}}); break;
      default: value = json::array(); break;
    }
    const json::value_t type = value.type();
    const bool number = value.is_number();
    // number_integer in `allowed` stands for all numbers: with it, 12.5 is drawn again although
    // its type is number_float.
    if (!allowed.count(type) && !(number && allowed.count(json::value_t::number_integer))) return value;
  }
}

// Ports as JSON text and the port each gives: a whole number from 0 to
// 65535, however JSON writes it; anything else is refused (-1). A port once
// kept the low 16 bits of any number, so 70000 listened on 4464.
struct PortRow {
  // Kept as text because the spelling is what is tested: 1000 and 1e3, or 65535 and 65535.0, would
  // not stay apart as parsed values written out again.
  const char* json;
  int port;
};

// Many refused rows are values that a narrowing cast would turn into a plausible port: 65537 keeps
// 1 in its low 16 bits, 4294967296 keeps 0, and 18446744073709551615 is -1 as a signed 64-bit
// number. Others, such as 1e30, are whole but fit no integer type that a careless conversion might
// use. The fuzz test draws rows from here at random; the table test tries each one.
const std::vector<PortRow> port_rows = {
    {"0", 0},
    {"1", 1},
    {"80", 80},
    {"8123", 8123},
    {"65535", 65535},
    {"65536", -1},
    {"65537", -1},
    {"70000", -1},
    {"4294967296", -1},
    {"9007199254740993", -1},
    {"18446744073709551615", -1},
    {"18446744073709551616", -1},  // 2^64, a double
    {"-0", 0},
    {"-1", -1},
    {"-65536", -1},
    {"-9223372036854775808", -1},
    {"-9223372036854775809", -1},  // the double -2^63
    {"0.5", -1},
    {"8123.7", -1},
    {"65535.999", -1},
    {"65535.0", 65535},
    {"65536.0", -1},
    {"-0.5", -1},
    {"-0.0", 0},
    {"1e3", 1000},
    {"1E4", 10000},
    {"1.5e5", -1},
    {"4464.0", 4464},
    {"4.9e-324", -1},
    {"1e30", -1},
    {"-1e300", -1},
    {"true", -1},
    {"false", -1},
};

// One generated configuration document. When it has no member of a wrong
// type or value, no unknown member and nothing after the object, loading it
// gives `expected` exactly. Otherwise the load fails, changes nothing, and
// says one line for each wrong or unknown member.
struct GeneratedConfig {
  std::string text;
  bool loads = true;
  // What the configuration must hold after the load; it stays at the sentinel values when the file
  // is to be refused.
  ServerConfig expected = sentinel_config();
  // The settings of the valid members, filled in even when another member is wrong. They become
  // `expected` only if the whole file loads.
  ServerConfig offered = sentinel_config();
  std::set<std::string> wrong;  // members of a wrong type or value, and unknown ones
  bool trailing_text = false;
  // A port drawn at random rather than from the table: its value is left to
  // Python (settle_random_ports), and until then the port fields are unset.
  std::optional<std::string> random_port;
};

// The empty string stands twice among the seven, so two draws in seven give no space. The others
// are white space that JSON allows between tokens.
std::string random_space(Random& random) {
  static const char* const spaces[] = {"", "", " ", "\n", "\n    ", "\t", "\r\n"};
  return spaces[pick(random, 0, 6)];
}

// The members in a random order, with random white space between the tokens.
std::string object_text(Random& random, std::vector<std::pair<std::string, std::string>> members) {
  // Values arrive as finished JSON text, so a number like 1E4 keeps its spelling; only the names
  // are encoded here. The shuffle puts wrong members before as well as after good ones, so a
  // loader that applied members one at a time would be caught with some settings changed.
  std::shuffle(members.begin(), members.end(), random);
  std::string text = "{" + random_space(random);
  for (std::size_t i = 0; i < members.size(); ++i) {
    text += json(members[i].first).dump() + random_space(random) + ":" + random_space(random) + members[i].second;
    text += random_space(random) + (i + 1 < members.size() ? "," + random_space(random) : "");
  }
  return text + "}";
}

// Each of the four known members is present in about 70% of the documents, and any of them may be
// wrong independently of the rest. Good values go to `offered`, wrong names to `wrong`, and the
// verdict is drawn from both at the end. No name occurs twice, so the result never depends on how
// duplicates are read. Adding or moving a draw changes every later case of the same seed.
GeneratedConfig generate_config(Random& random) {
  GeneratedConfig result;
  std::vector<std::pair<std::string, std::string>> members;
  // Writes the member into the document and records its name, so that the text and the names
  // expected in the refusal stay in step.
  auto wrong = [&](const std::string& name, const json& value) {
    members.emplace_back(name, value.dump());
    result.wrong.insert(name);
  };

  if (chance(random, 70)) {
    if (chance(random, 80)) {
      std::vector<std::string> tokens;
      for (int i = pick(random, 0, 4); i > 0; --i) tokens.push_back(random_text(random, 8));
      members.emplace_back("write_tokens", json(tokens).dump());
      result.offered.write_tokens = tokens;
    } else {
      // Half of the wrong values are arrays whose second element is a number: the outer type is
      // right, and only a check of every element refuses them.
      wrong("write_tokens", chance(random, 50) ? wrong_value(random, {json::value_t::array})
                                               : json::array({"token", pick(random, 0, 9)}));
    }
  }
  if (chance(random, 70)) {
    if (chance(random, 80)) {
      const std::string path = random_text(random, 10);
      members.emplace_back("object_store_path", json(path).dump());
      result.offered.object_store_path = path;
    } else {
      wrong("object_store_path", wrong_value(random, {json::value_t::string}));
    }
  }
  if (chance(random, 70)) {
    if (chance(random, 80)) {
      const std::string host = random_text(random, 10);
      members.emplace_back("host", json(host).dump());
      result.offered.host = host;
    } else {
      wrong("host", wrong_value(random, {json::value_t::string}));
    }
  }
  if (chance(random, 70)) {
    // Of the documents with a port, 40% take a table row, about 40% (67% of the remaining 60) a
    // random number, and about 20% a value of another type.
    if (chance(random, 40)) {
      const PortRow& row = port_rows[pick(random, 0, static_cast<int>(port_rows.size()) - 1)];
      members.emplace_back("port", row.json);
      if (row.port < 0) {
        result.wrong.insert("port");
      } else {
        result.offered.port = static_cast<std::uint16_t>(row.port);
      }
    } else if (chance(random, 67)) {
      // Roll 0 spans 2^40 either way and is nearly always out of range; roll 1 lies around both
      // limits and is mostly valid. Roll 2 is never whole: a multiple of 977.25 ends in .0, .25,
      // .5 or .75, and the added 0.125 keeps it fractional, as in 4 * 977.25 + 0.125 = 3909.125.
      const int roll = pick(random, 0, 2);
      const std::string number =
          roll == 0   ? std::to_string(std::uniform_int_distribution<std::int64_t>(-(1ll << 40), 1ll << 40)(random))
          : roll == 1 ? std::to_string(pick(random, -100, 66000))
                      : json(static_cast<double>(pick(random, -1000000, 1000000)) * 977.25 + 0.125).dump();
      members.emplace_back("port", number);
      // The number is not judged here, so `loads` and `expected`, set below, are provisional for
      // this document until settle_random_ports has run.
      result.random_port = number;
    } else {
      // Naming the integer type also rules out fractions, see wrong_value. The booleans ruled out
      // here have their own rows in port_rows.
      wrong("port", wrong_value(random, {json::value_t::number_integer, json::value_t::boolean}));
    }
  }
  static const char* const others[] = {"Port", "hosts", "", "write_tokens ", "object-store-path", "PORT"};
  // The set folds a name drawn twice into one member. The names are near misses of real ones, by
  // case, a trailing space or a hyphen, and must still be reported as unknown.
  std::set<std::string> other_names;
  for (int i = pick(random, 0, 2); i > 0; --i) other_names.insert(others[pick(random, 0, 5)]);
  for (const auto& name : other_names) {
    members.emplace_back(name, wrong_value(random, {}).dump());
    result.wrong.insert(name);
  }

  // A byte order mark is accepted only as the very first bytes, so it has to go in before the
  // white space.
  if (chance(random, 10)) result.text += "\xef\xbb\xbf";
  if (chance(random, 20)) result.text += " \n\t";
  result.text += object_text(random, members);
  // One document in five gets something after the object. Half of those get only a newline, which
  // is no reason to refuse the file.
  if (chance(random, 20)) {
    result.trailing_text = chance(random, 50);
    result.text += result.trailing_text ? " trailing text {" : "\n";
  }
  // One wrong member or any trailing text voids all the good ones: `expected` then keeps the
  // sentinels, whatever `offered` holds.
  result.loads = result.wrong.empty() && !result.trailing_text;
  if (result.loads) result.expected = result.offered;
  return result;
}

// Loads `text` from a file into a sentinel configuration; the result, the
// configuration and what was written to standard error.
struct LoadOutcome {
  bool loaded = false;
  // Kept apart from `loaded`, since an exception is a failure of its own and not a refusal.
  bool threw = false;
  ServerConfig config = sentinel_config();
  std::string error_output;
};

LoadOutcome load_text(const fs::path& file, const std::string& text) {
  write_file(file, text);
  LoadOutcome outcome;
  ::testing::internal::CaptureStderr();
  // Everything thrown is caught so that the capture of standard error is ended below in every
  // case. gtest allows one such capture at a time, and one left open would break the next load.
  try {
    outcome.loaded = load_config(file.string(), outcome.config);
  } catch (...) {
    outcome.threw = true;
  }
  outcome.error_output = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// A refused file is reported in lines that each begin with its path; an
// accepted one silently.
bool reported_as_it_should(const LoadOutcome& outcome, const fs::path& file) {
  const std::string& text = outcome.error_output;
  if (outcome.loaded) return text.empty();
  // A refusal needs at least one line, and the last must be complete.
  if (text.empty() || text.back() != '\n') return false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 tests for a prefix without searching the rest of the line. A raw line
    // break copied from a member name into a message would start a line without the path and fail
    // here.
    if (line.rfind(file.string() + ": ", 0) != 0) return false;
  }
  return true;
}

// The members that the lines of a refusal name ("member \"port\" must
// be…", "unknown member \"x\"…"), read back as JSON strings.
std::set<std::string> named_members(const std::string& error_output) {
  std::set<std::string> names;
  // The group takes the quoted name with its quotes and steps over escapes, so an escaped quote
  // does not end it. From `config.json: unknown member "Port"` it takes `"Port"`, which
  // json::parse turns into Port. Lines that name no member, such as those on a syntax error, are
  // passed over.
  static const std::regex named("^[^\n]*?: (?:unknown )?member (\"(?:[^\"\\\\]|\\\\.)*\")");
  std::istringstream lines(error_output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch found;
    if (std::regex_search(line, found, named)) names.insert(json::parse(found[1].str()).get<std::string>());
  }
  return names;
}

// Gives the randomly drawn ports their values as python3 works them out: a
// whole number from 0 to 65535, or a refusal.
void settle_random_ports(std::vector<GeneratedConfig>& cases, const ScratchDir& scratch) {
  // One python3 run settles all the cases: the numbers go out one to a line in the order of
  // `cases`, and the answers come back in that order. Only the position links an answer to its
  // case.
  std::string numbers;
  for (const auto& generated : cases) {
    if (generated.random_port) numbers += *generated.random_port + "\n";
  }
  write_file(scratch / "ports.txt", numbers);
  const std::optional<std::string> ports = program_output(
      {"python3", "-c",
       "import json, sys\nfor line in open(sys.argv[1]):\n"
       "  v = json.loads(line)\n  print(int(v) if v == int(v) and 0 <= v <= 65535 else -1)",
       (scratch / "ports.txt").string()});
  // A fatal assertion leaves only this function, so the caller has to wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_TRUE(ports) << "python3 did not work out the ports";
  std::istringstream lines(*ports);
  for (auto& generated : cases) {
    // Has to skip exactly the cases that wrote no number above, or every later answer would go to
    // the wrong case.
    if (!generated.random_port) continue;
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "python3 gave too few ports";
    const int port = std::stoi(line);
    // A document that counted as loadable until now becomes a refused one, so all its settings go
    // back to the sentinels, not just the port.
    if (port < 0) {
      generated.wrong.insert("port");
      generated.loads = false;
      generated.expected = sentinel_config();
      continue;
    }
    generated.offered.port = static_cast<std::uint16_t>(port);
    // With another member wrong the file is refused anyway, and `expected` must keep the sentinel
    // port.
    if (generated.loads) generated.expected.port = static_cast<std::uint16_t>(port);
  }
}

TEST(FuzzConfig, GeneratedDocumentsLoadAsTheirMembersSay) {
  ScratchDir scratch;
  Random random(fuzz_seed);
  const int count = iterations();
  std::vector<GeneratedConfig> cases;
  // All documents are drawn before any is loaded, because the random ports have to be settled
  // first.
  for (int i = 0; i < count; ++i) cases.push_back(generate_config(random));
  ASSERT_NO_FATAL_FAILURE(settle_random_ports(cases, scratch));
  int loaded = 0;
  for (int i = 0; i < count; ++i) {
    const GeneratedConfig& generated = cases[i];
    const LoadOutcome outcome = load_text(scratch / "config.json", generated.text);
    const std::string shown = "case " + std::to_string(i) + ": " + printable(generated.text, 300);
    ASSERT_FALSE(outcome.threw) << shown;
    EXPECT_EQ(outcome.loaded, generated.loads) << shown;
    // For a refused document `expected` is the sentinel configuration, so this also checks that
    // none of its good members was applied.
    EXPECT_TRUE(same_config(outcome.config, generated.expected))
        << shown << "\n  got " << describe(outcome.config) << "\n  want " << describe(generated.expected);
    // Text after the object makes the file malformed as a whole, so no particular set of member
    // names is asked of its messages.
    if (!generated.trailing_text) {
      EXPECT_EQ(named_members(outcome.error_output), generated.wrong)
          << shown << "\n  stderr: " << printable(outcome.error_output);
    }
    EXPECT_TRUE(reported_as_it_should(outcome, scratch / "config.json"))
        << shown << "\n  stderr: " << printable(outcome.error_output);
    loaded += outcome.loaded;
  }
  std::cout << "configuration loader: " << count << " generated documents (seed " << fuzz_seed << "), " << loaded
            << " loaded" << std::endl;
}

TEST(ConfigTable, PortsAreWholeNumbersFromZeroTo65535) {
  ScratchDir scratch;
  for (const PortRow& row : port_rows) {
    const LoadOutcome outcome = load_text(scratch / "config.json", std::string("{\"port\": ") + row.json + "}");
    EXPECT_EQ(outcome.loaded, row.port >= 0) << row.json;
    // A refused port must leave the sentinel 4242 in place: for 70000 neither 70000 nor its low 16
    // bits, 4464, may show.
    EXPECT_EQ(outcome.config.port, row.port >= 0 ? row.port : sentinel_config().port) << row.json;
  }
}

// Documents written out with the settings they must give. A refused file
// changes nothing, whatever its members before the refused one.
TEST(ConfigTable, ARefusedFileChangesNothing) {
  struct Row {
    std::string text;
    bool loads;
    std::vector<std::string> tokens;
    std::string store;
    std::string host;
    std::uint16_t port;
  };
  // These repeat the values of sentinel_config, from which load_text starts, and have to be
  // changed together with it.
  const std::vector<std::string> sentinel_tokens = {"sentinel-token"};
  const std::string store = "/sentinel/store", host = "sentinel-host";
  // The second and third rows hold the same members in opposite order and must give the same
  // settings. "~/x" has to come back as written, without the home directory put in. Most refused
  // rows carry valid members beside the bad one, which would show up as h, /s or 1 if the load
  // applied them before it failed.
  const std::vector<Row> rows = {
      {"{}", true, sentinel_tokens, store, host, 4242},
      {R"({"write_tokens":["a","b"],"object_store_path":"/s","host":"h","port":1})", true, {"a", "b"}, "/s", "h", 1},
      {R"({"port":1,"host":"h","object_store_path":"/s","write_tokens":["a","b"]})", true, {"a", "b"}, "/s", "h", 1},
      {R"({"write_tokens":[]})", true, {}, store, host, 4242},
      {R"({"host":"","object_store_path":"~/x"})", true, sentinel_tokens, "~/x", "", 4242},
      {"\xef\xbb\xbf{\"port\":5}", true, sentinel_tokens, store, host, 5},
      {"{\"port\":5}\n\n", true, sentinel_tokens, store, host, 5},
      {R"({"Port":1,"HOST":"x"," port":3,"write_tokens ":5})", false, sentinel_tokens, store, host, 4242},
      {R"({"port":1,"prot":2})", false, sentinel_tokens, store, host, 4242},
      {R"([{"port":1}])", false, sentinel_tokens, store, host, 4242},
      {"null", false, sentinel_tokens, store, host, 4242},
      {R"("text")", false, sentinel_tokens, store, host, 4242},
      {R"({"port":1} trailing {)", false, sentinel_tokens, store, host, 4242},
      {"", false, sentinel_tokens, store, host, 4242},
      {R"({"host":"h","port":1,,})", false, sentinel_tokens, store, host, 4242},
      {R"({"write_tokens":"abc","object_store_path":"/s","host":"h","port":1})", false, sentinel_tokens, store,
       host, 4242},
      {R"({"write_tokens":["a",1],"host":"h"})", false, sentinel_tokens, store, host, 4242},
      {R"({"write_tokens":["a"],"object_store_path":5,"host":"h","port":1})", false, sentinel_tokens, store, host,
       4242},
      {R"({"write_tokens":["a"],"object_store_path":"/s","host":null,"port":1})", false, sentinel_tokens, store,
       host, 4242},
      {R"({"write_tokens":["a"],"object_store_path":"/s","host":"h","port":"1"})", false, sentinel_tokens, store,
       host, 4242},
      {R"({"port":70000,"host":"h"})", false, sentinel_tokens, store, host, 4242},
      {R"({"port":2,"host":[],"write_tokens":["t"]})", false, sentinel_tokens, store, host, 4242},
      {R"({"port":null,"host":"h","write_tokens":[null]})", false, sentinel_tokens, store, host, 4242},
      {R"({"access_log":"no"})", false, sentinel_tokens, store, host, 4242},
  };
  ScratchDir scratch;
  for (const Row& row : rows) {
    const LoadOutcome outcome = load_text(scratch / "config.json", row.text);
    const std::string shown = printable(row.text);
    ASSERT_FALSE(outcome.threw) << shown;
    EXPECT_EQ(outcome.loaded, row.loads) << shown;
    EXPECT_EQ(outcome.config.write_tokens, row.tokens) << shown;
    EXPECT_EQ(outcome.config.object_store_path.string(), row.store) << shown;
    EXPECT_EQ(outcome.config.host, row.host) << shown;
    EXPECT_EQ(outcome.config.port, row.port) << shown;
    EXPECT_TRUE(reported_as_it_should(outcome, scratch / "config.json"))
        << shown << "\n  stderr: " << printable(outcome.error_output);
  }
}

// Damages a text in a few random ways.
std::string mutate(Random& random, std::string text) {
  // Fragments at the edges of JSON: numbers beyond a double, a lone surrogate escape, comments,
  // and bytes that are not valid UTF-8. The NUL is built by length because a string made from a
  // plain literal would end before it.
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", "\"", ":", ",", "null", "true", "-", "1e999", "-1e999", "99999999999999999999999",
      "\\u0000", "\\ud800", "\\", std::string(1, '\0'), "\xff", "\xc0\xae", "\xed\xa0\x80", "/*", "//", "\n",
      "0.", ".5", "1e", "\"port\":", "\"write_tokens\":[", "\"host\":{", "NaN", "Infinity"};
  for (int n = pick(random, 1, 6); n > 0; --n) {
    // `at` may equal the size of the text. insert, erase and substr accept that position, but it
    // names no byte to overwrite, hence the check in case 0.
    const std::size_t at = text.empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, text.size())(random);
    switch (pick(random, 0, 6)) {
      case 0:
        if (at < text.size()) text[at] = static_cast<char>(pick(random, 0, 255));
        break;
      case 1:
        text.insert(at, 1, static_cast<char>(pick(random, 0, 255)));
        break;
      case 2:
        text.erase(at, static_cast<std::size_t>(pick(random, 1, 8)));
        break;
      case 3:
        // Repeats up to 16 bytes in place, which can double a comma, a quote or a whole member.
        text.insert(at, text.substr(at, static_cast<std::size_t>(pick(random, 1, 16))));
        break;
      case 4:
        text.insert(at, tokens[pick(random, 0, static_cast<int>(tokens.size()) - 1)]);
        break;
      case 5:
        // Cuts the text off at `at`; position 0 leaves an empty file.
        text.resize(at);
        break;
      default:
        // Up to 20000 open brackets in a row test that deep nesting is refused without exhausting
        // the stack.
        text.insert(at, std::string(static_cast<std::size_t>(pick(random, 1, 20000)), chance(random, 50) ? '[' : '{'));
        break;
    }
  }
  return text;
}

// Whether the JSON library reads the whole text as one object.
bool library_reads_an_object(const std::string& text) {
  // parse without a callback reads to the end of the text and throws on anything left over, so a
  // valid object followed by other text gives false.
  try {
    return json::parse(text).is_object();
  } catch (const json::exception&) {
    return false;
  }
}

TEST(FuzzConfig, MutatedFilesNeverThrowAndAnswerConsistently) {
  ScratchDir scratch;
  Random random(fuzz_seed + 1);
  // The seeds mix complete configurations with texts that are refused even before they are
  // damaged. The eight generated ones come from the same random stream as the mutations, so their
  // number affects every case.
  std::vector<std::string> seeds = {first_run_config,
                                    R"({"write_tokens":["a","b"],"object_store_path":"/s","host":"h","port":1})",
                                    "", "[]", "null"};
  for (int i = 0; i < 8; ++i) seeds.push_back(generate_config(random).text);
  const int count = iterations();
  int loaded = 0;
  for (int i = 0; i < count; ++i) {
    const std::string text = mutate(random, seeds[pick(random, 0, static_cast<int>(seeds.size()) - 1)]);
    const std::string shown = "case " + std::to_string(i) + ": " + printable(text, 300);
    const LoadOutcome first = load_text(scratch / "config.json", text);
    ASSERT_FALSE(first.threw) << shown;
    EXPECT_TRUE(reported_as_it_should(first, scratch / "config.json"))
        << shown << "\n  stderr: " << printable(first.error_output);
    // The check goes one way only: whatever loads must be an object to the library, but an object
    // may still be refused for an unknown or wrong member.
    if (first.loaded) {
      EXPECT_TRUE(library_reads_an_object(text)) << shown;
    } else {
      EXPECT_TRUE(same_config(first.config, sentinel_config())) << "a refused file changed nothing, " << shown;
    }
    // load_text starts from fresh sentinels each time, so a difference here means that the loader
    // kept something from the first load.
    const LoadOutcome second = load_text(scratch / "config.json", text);
    EXPECT_EQ(second.loaded, first.loaded) << "loading twice, " << shown;
    EXPECT_TRUE(same_config(second.config, first.config)) << "loading twice, " << shown;
    loaded += first.loaded;
  }
  std::cout << "configuration loader: " << count << " mutated files (seed " << fuzz_seed + 1 << "), " << loaded
            << " loaded" << std::endl;
}

// ---- the key parser ----

// A key built from the bytes that matter to the parser and to the path.
std::string random_key(Random& random) {
  // Four of the ten entries are empty, so 40% of the keys start with the random bytes below.
  static const std::vector<std::string> prefixes = {"", "", "", "", "..", "../", "/", ":", "%", "a:"};
  std::string key = prefixes[pick(random, 0, static_cast<int>(prefixes.size()) - 1)];
  const int length = pick(random, 0, 24);
  for (int i = 0; i < length; ++i) {
    // One roll picks the kind of byte, and the limits add up: 15% colons, 5% slashes, 1% each for
    // NUL, CR and LF, and so on, up to the last 55% of visible ASCII. That last range includes the
    // colon and the slash too, so both are a little more frequent than their own shares.
    const int roll = pick(random, 0, 99);
    if (roll < 15) key += ':';
    else if (roll < 20) key += '/';
    else if (roll < 25) key += '.';
    else if (roll < 28) key += '%';
    else if (roll < 29) key += '\0';
    else if (roll < 30) key += '\r';
    else if (roll < 31) key += '\n';
    else if (roll < 34) key += ' ';
    else if (roll < 37) key += std::string("?#+&=,;")[pick(random, 0, 6)];
    else if (roll < 42) key += static_cast<char>(pick(random, 0x80, 0xff));
    else if (roll < 45) key += static_cast<char>(pick(random, 1, 0x1f));
    else key += static_cast<char>(pick(random, 0x21, 0x7e));
  }
  return key;
}

// The key rule as a regular expression, a different reading of it than the
// parser's search: a label of one or more bytes without a colon, the first
// colon, and a tag of one or more bytes of any kind.
const std::regex key_pattern("([^:]+):([\\s\\S]+)");

// The label and tag the rule gives, or nothing for an invalid key.
std::optional<std::pair<std::string, std::string>> split_by_pattern(const std::string& key) {
  // regex_match has to cover the whole key. The label cannot hold a colon, so only the first one
  // can separate: "a:b:c" gives "a" and "b:c", while "::b" matches nothing. The tag is [\s\S]
  // because a dot would not match line breaks.
  std::smatch match;
  if (!std::regex_match(key, match, key_pattern)) return std::nullopt;
  return std::make_pair(match[1].str(), match[2].str());
}

using namespace std::string_literals;

TEST(KeyTable, BoundaryKeysSplitAsWritten) {
  struct Row {
    std::string key;
    // Two empty strings can stand for an invalid key because a valid one has neither part empty.
    std::string label, tag;  // both empty: invalid
  };
  // The s suffix keeps the bytes after a NUL, which a plain literal would lose. "%3A:b" shows that
  // the parser decodes nothing: an escaped colon is ordinary label text to it.
  const std::vector<Row> rows = {
      {"", "", ""},
      {":", "", ""},
      {"::", "", ""},
      {"ab", "", ""},
      {":b", "", ""},
      {"a:", "", ""},
      {"::b", "", ""},
      {":a:b", "", ""},
      {"a:b", "a", "b"},
      {"a::", "a", ":"},
      {"a:b:c", "a", "b:c"},
      {"a::b", "a", ":b"},
      {"dir/a:b", "dir/a", "b"},
      {"a b:c d", "a b", "c d"},
      {"a:/", "a", "/"},
      {"\n:\r", "\n", "\r"},
      {"a\0:b"s, "a\0"s, "b"},
      {"a:\0"s, "a", "\0"s},
      {"\0:\0"s, "\0"s, "\0"s},
      {"\xff:\x80", "\xff", "\x80"},
      {"%3A:b", "%3A", "b"},
  };
  // Declared before the service and so destroyed after it: the store directory outlives its user.
  ScratchDir scratch;
  ServerConfig config;
  config.object_store_path = scratch / "store";
  const Service server(config);
  for (const Row& row : rows) {
    const auto [label, tag] = server.parse_label_tag(row.key);
    EXPECT_EQ(label, row.label) << printable(row.key);
    EXPECT_EQ(tag, row.tag) << printable(row.key);
    const auto by_pattern = split_by_pattern(row.key);
    // The pattern is held to the same handwritten rows, since the fuzz tests below rely on it as
    // their oracle.
    EXPECT_EQ(by_pattern.has_value(), !row.label.empty()) << "the pattern on " << printable(row.key);
    if (by_pattern) {
      EXPECT_EQ(by_pattern->first, row.label) << "the pattern on " << printable(row.key);
      EXPECT_EQ(by_pattern->second, row.tag) << "the pattern on " << printable(row.key);
    }
  }
}

TEST(FuzzKeys, ParserSplitsAtTheFirstColon) {
  ScratchDir scratch;
  ServerConfig config;
  config.object_store_path = scratch / "store";
  const Service server(config);
  Random random(fuzz_seed + 2);
  const int count = iterations() * 10;
  int valid = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = random_key(random);
    const auto [label, tag] = server.parse_label_tag(key);
    const std::string shown = printable(key);
    if (const auto expected = split_by_pattern(key)) {
      ++valid;
      EXPECT_EQ(label, expected->first) << shown;
      EXPECT_EQ(tag, expected->second) << shown;
      EXPECT_FALSE(label.empty()) << shown;
      EXPECT_FALSE(tag.empty()) << shown;
      // This check and the next state the rule without the pattern: the label has no colon, and
      // both parts joined again give the key with no byte lost.
      EXPECT_EQ(label.find(':'), std::string::npos) << shown;
      EXPECT_EQ(label + ":" + tag, key) << shown;
    } else {
      // An invalid key must clear both parts; "a:" may not come back with the label "a" and an
      // empty tag.
      EXPECT_TRUE(label.empty() && tag.empty()) << shown << " gave " << printable(label) << ", " << printable(tag);
    }
  }
  std::cout << "key parser: " << count << " keys (seed " << fuzz_seed + 2 << "), " << valid << " valid" << std::endl;
}

// Percent-encodes a key for the path, leaving a random share of the bytes
// that a path may hold as they are.
std::string encode_key(Random& random, const std::string& key) {
  // The question mark, the hash sign, the percent sign and the space are absent because raw they
  // would end or change the path. The colon, slash and plus are present, so they travel both raw
  // and escaped.
  static const std::string raw_allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:@!$&'()*+,;=/";
  static const char upper[] = "0123456789ABCDEF";
  static const char lower[] = "0123456789abcdef";
  std::string out;
  for (char c : key) {
    // Where char is signed, a byte like 0xe9 is negative and its shifted value would index before
    // the table. As unsigned it gives 14 and 9, hence "%E9".
    const unsigned char byte = static_cast<unsigned char>(c);
    if (raw_allowed.find(c) != std::string::npos && c != '\0' && chance(random, 50)) {
      out += c;
      continue;
    }
    // Drawn anew for every byte, so one target can mix upper and lower case escapes.
    const char* hex = chance(random, 50) ? upper : lower;
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

// Over HTTP: 200 exactly for a key with a colon that is neither first nor
// last and no NUL, stored as sent; a key with CR or LF reaches no route.
TEST(FuzzKeys, UploadRouteAcceptsExactlyTheValidKeys) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  Random random(fuzz_seed + 3);
  // Each case is a whole HTTP request, so there are a fifth as many, but at least 20.
  const int count = std::max(20, iterations() / 5);
  std::map<std::string, std::string> stored;  // key -> hash of its last content
  int accepted = 0, refused = 0, unrouted = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = random_key(random);
    const std::string target = "/" + server.token() + "/" + encode_key(random, key);
    // The case number makes every content different, so a hash tells which upload of a repeated
    // key was kept.
    const std::string content = "content " + std::to_string(i);
    HttpResponse res = http_request(server.port(), "PUT", target, content);
    const std::string shown = printable(key) + " sent as " + printable(target);
    // Comes first because a key with CR or LF may also break the colon rule, and the 404 with an
    // empty body holds for it either way.
    if (key.find_first_of("\r\n") != std::string::npos) {
      EXPECT_EQ(res.status, 404) << shown;
      EXPECT_EQ(res.body, "") << shown;
      ++unrouted;
    } else if (!split_by_pattern(key) || key.find('\0') != std::string::npos) {
      // The NUL needs its own test: both the parser and the pattern accept it in a label or tag,
      // yet the route refuses it.
      EXPECT_EQ(res.status, 400) << shown;
      EXPECT_EQ(res.body, "Invalid label:tag format") << shown;
      ++refused;
    } else {
      EXPECT_EQ(res.status, 200) << shown;
      EXPECT_EQ(res.body, digest_text(content)) << shown;
      stored[key] = digest_text(content);
      ++accepted;
    }
  }
  const Listing listing = read_listing(server);
  ASSERT_TRUE(listing.ok);
  // Compares the complete listing, so an entry left by a refused or unrouted upload fails as
  // surely as a lost one.
  EXPECT_EQ(listing.hashes, stored);
  for (const auto& [key, hash] : stored) {
    // Encoded afresh, so the mix of raw and escaped bytes usually differs from the upload's, and
    // both spellings must lead to the same key.
    const std::string target = encode_key(random, key);
    EXPECT_EQ(server.get("/hash/" + target).body, hash) << printable(key) << " read as " << printable(target);
  }
  EXPECT_EQ(store_problems(server), std::vector<std::string>{});
  std::cout << "upload route: " << count << " keys (seed " << fuzz_seed + 3 << "): " << accepted << " stored, "
            << refused << " refused with 400, " << unrouted << " unrouted (CR or LF)" << std::endl;
}

}  // namespace
}  // namespace crateward::testing
