// Seeded fuzzing with a fixed budget: the configuration loader on generated
// and on mutated JSON files, and the label:tag key parser, directly and
// through the upload route of the real binary. Each run draws the same cases;
// CRATEWARD_FUZZ_ITERATIONS sets a longer budget.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>

#include "config.h"
#include "robustness_support.h"
#include "server.h"

namespace crateward::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Random = std::mt19937_64;

constexpr std::uint64_t fuzz_seed = 0xc0ffee5eed;

// Cases per loop: CRATEWARD_FUZZ_ITERATIONS when set, else a short budget.
int iterations() {
  if (const char* text = std::getenv("CRATEWARD_FUZZ_ITERATIONS"); text && *text) {
    return std::max(1, std::atoi(text));
  }
  return budget(2000);
}

int pick(Random& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
bool chance(Random& random, int percent) { return pick(random, 0, 99) < percent; }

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
    if (!allowed.count(type) && !(number && allowed.count(json::value_t::number_integer))) return value;
  }
}

// One generated configuration document and what loading it must give.
struct GeneratedConfig {
  std::string text;
  bool loads = true;
  ServerConfig expected = sentinel_config();
};

GeneratedConfig generate_config(Random& random) {
  GeneratedConfig result;
  json document = json::object();
  bool failed = false;  // members after the first wrong one are not applied

  if (chance(random, 70)) {
    if (chance(random, 80)) {
      std::vector<std::string> tokens;
      for (int i = pick(random, 0, 4); i > 0; --i) tokens.push_back(random_text(random, 8));
      document["write_tokens"] = tokens;
      result.expected.write_tokens = tokens;
    } else {
      document["write_tokens"] = chance(random, 50) ? wrong_value(random, {json::value_t::array})
                                                    : json::array({"token", pick(random, 0, 9)});
      failed = true;
    }
  }
  if (chance(random, 70)) {
    if (chance(random, 80)) {
      const std::string path = random_text(random, 10);
      document["object_store_path"] = path;
      if (!failed) result.expected.object_store_path = path;
    } else {
      document["object_store_path"] = wrong_value(random, {json::value_t::string});
      failed = true;
    }
  }
  if (chance(random, 70)) {
    if (chance(random, 80)) {
      const std::string host = random_text(random, 10);
      document["host"] = host;
      if (!failed) result.expected.host = host;
    } else {
      document["host"] = wrong_value(random, {json::value_t::string});
      failed = true;
    }
  }
  if (chance(random, 70)) {
    std::optional<std::uint16_t> port;
    switch (pick(random, 0, 4)) {
      case 0: {
        const std::uint64_t value = std::uniform_int_distribution<std::uint64_t>(0, 1ull << 40)(random);
        document["port"] = value;
        port = static_cast<std::uint16_t>(value & 0xffff);
        break;
      }
      case 1: {
        const std::int64_t value = -std::uniform_int_distribution<std::int64_t>(1, 1ll << 40)(random);
        document["port"] = value;
        port = static_cast<std::uint16_t>(value);
        break;
      }
      case 2: {
        const double value = static_cast<double>(pick(random, -1000000, 1000000)) * 977.25 + 0.125;
        document["port"] = value;
        port = static_cast<std::uint16_t>(static_cast<std::int64_t>(std::trunc(value)));
        break;
      }
      case 3: {
        const bool value = chance(random, 50);
        document["port"] = value;
        port = value ? 1 : 0;
        break;
      }
      default:
        document["port"] = wrong_value(random, {json::value_t::number_integer, json::value_t::boolean});
        break;
    }
    if (!port) failed = true;
    if (!failed) result.expected.port = *port;
  }
  for (int i = pick(random, 0, 2); i > 0; --i) {
    static const char* const others[] = {"Port", "hosts", "", "write_tokens ", "object-store-path", "PORT"};
    document[others[pick(random, 0, 5)]] = wrong_value(random, {});
  }
  result.loads = !failed;

  const int indent = std::vector<int>{-1, 0, 2, 4}[pick(random, 0, 3)];
  if (chance(random, 10)) result.text += "\xef\xbb\xbf";
  if (chance(random, 20)) result.text += " \n\t";
  result.text += document.dump(indent);
  if (chance(random, 20)) result.text += chance(random, 50) ? "\n" : " trailing text is never read {";
  return result;
}

// Loads `text` from a file into a sentinel configuration; the result, the
// configuration and what was written to standard error.
struct LoadOutcome {
  bool loaded = false;
  bool threw = false;
  ServerConfig config = sentinel_config();
  std::string error_output;
};

LoadOutcome load_text(const fs::path& file, const std::string& text) {
  write_file(file, text);
  LoadOutcome outcome;
  ::testing::internal::CaptureStderr();
  try {
    outcome.loaded = load_config(file.string(), outcome.config);
  } catch (...) {
    outcome.threw = true;
  }
  outcome.error_output = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// A refused file is reported in exactly one line; an accepted one silently.
bool reported_as_it_should(const LoadOutcome& outcome) {
  if (outcome.loaded) return outcome.error_output.empty();
  const std::string& text = outcome.error_output;
  return text.rfind("Error parsing config file: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

TEST(FuzzConfig, GeneratedDocumentsLoadAsTheirMembersSay) {
  ScratchDir scratch;
  Random random(fuzz_seed);
  const int count = iterations();
  int loaded = 0;
  for (int i = 0; i < count; ++i) {
    const GeneratedConfig generated = generate_config(random);
    const LoadOutcome outcome = load_text(scratch / "config.json", generated.text);
    const std::string shown = "case " + std::to_string(i) + ": " + printable(generated.text, 300);
    ASSERT_FALSE(outcome.threw) << shown;
    EXPECT_EQ(outcome.loaded, generated.loads) << shown;
    EXPECT_TRUE(same_config(outcome.config, generated.expected))
        << shown << "\n  got " << describe(outcome.config) << "\n  want " << describe(generated.expected);
    EXPECT_TRUE(reported_as_it_should(outcome)) << shown << "\n  stderr: " << printable(outcome.error_output);
    loaded += outcome.loaded;
  }
  std::cout << "configuration loader: " << count << " generated documents (seed " << fuzz_seed << "), " << loaded
            << " loaded" << std::endl;
}

// Damages a text in a few random ways.
std::string mutate(Random& random, std::string text) {
  static const std::vector<std::string> tokens = {
      "{", "}", "[", "]", "\"", ":", ",", "null", "true", "-", "1e999", "-1e999", "99999999999999999999999",
      "\\u0000", "\\ud800", "\\", std::string(1, '\0'), "\xff", "\xc0\xae", "\xed\xa0\x80", "/*", "//", "\n",
      "0.", ".5", "1e", "\"port\":", "\"write_tokens\":[", "\"host\":{", "NaN", "Infinity"};
  for (int n = pick(random, 1, 6); n > 0; --n) {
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
        text.insert(at, text.substr(at, static_cast<std::size_t>(pick(random, 1, 16))));
        break;
      case 4:
        text.insert(at, tokens[pick(random, 0, static_cast<int>(tokens.size()) - 1)]);
        break;
      case 5:
        text.resize(at);
        break;
      default:
        text.insert(at, std::string(static_cast<std::size_t>(pick(random, 1, 20000)), chance(random, 50) ? '[' : '{'));
        break;
    }
  }
  return text;
}

// Whether the JSON library reads a first value from the text, as the loader
// does.
bool library_reads_a_value(const std::string& text) {
  std::istringstream in(text);
  json value;
  try {
    in >> value;
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

TEST(FuzzConfig, MutatedFilesNeverThrowAndAnswerConsistently) {
  ScratchDir scratch;
  Random random(fuzz_seed + 1);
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
    EXPECT_TRUE(reported_as_it_should(first)) << shown << "\n  stderr: " << printable(first.error_output);
    if (first.loaded) {
      EXPECT_TRUE(library_reads_a_value(text)) << shown;
    }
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
  static const std::vector<std::string> prefixes = {"", "", "", "", "..", "../", "/", ":", "%", "a:"};
  std::string key = prefixes[pick(random, 0, static_cast<int>(prefixes.size()) - 1)];
  const int length = pick(random, 0, 24);
  for (int i = 0; i < length; ++i) {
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

bool valid_key(const std::string& key) {
  const std::size_t colon = key.find(':');
  return colon != std::string::npos && colon != 0 && colon != key.size() - 1;
}

TEST(FuzzKeys, ParserSplitsAtTheFirstColon) {
  ScratchDir scratch;
  ServerConfig config;
  config.object_store_path = scratch / "store";
  const Server server(config);
  Random random(fuzz_seed + 2);
  const int count = iterations() * 10;
  int valid = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = random_key(random);
    const auto [label, tag] = server.parse_label_tag(key);
    const std::string shown = printable(key);
    if (valid_key(key)) {
      ++valid;
      EXPECT_FALSE(label.empty()) << shown;
      EXPECT_FALSE(tag.empty()) << shown;
      EXPECT_EQ(label.find(':'), std::string::npos) << shown;
      EXPECT_EQ(label + ":" + tag, key) << shown;
    } else {
      EXPECT_TRUE(label.empty() && tag.empty()) << shown << " gave " << printable(label) << ", " << printable(tag);
    }
  }
  std::cout << "key parser: " << count << " keys (seed " << fuzz_seed + 2 << "), " << valid << " valid" << std::endl;
}

// Percent-encodes a key for the path, leaving a random share of the bytes
// that a path may hold as they are.
std::string encode_key(Random& random, const std::string& key) {
  static const std::string raw_allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:@!$&'()*+,;=/";
  static const char upper[] = "0123456789ABCDEF";
  static const char lower[] = "0123456789abcdef";
  std::string out;
  for (char c : key) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (raw_allowed.find(c) != std::string::npos && c != '\0' && chance(random, 50)) {
      out += c;
      continue;
    }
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
  const int count = std::max(20, iterations() / 5);
  std::map<std::string, std::string> stored;  // key -> hash of its last content
  int accepted = 0, refused = 0, unrouted = 0;
  for (int i = 0; i < count; ++i) {
    const std::string key = random_key(random);
    const std::string target = "/" + server.token() + "/" + encode_key(random, key);
    const std::string content = "content " + std::to_string(i);
    HttpResponse res = http_request(server.port(), "PUT", target, content);
    const std::string shown = printable(key) + " sent as " + printable(target);
    if (key.find_first_of("\r\n") != std::string::npos) {
      EXPECT_EQ(res.status, 404) << shown;
      EXPECT_EQ(res.body, "") << shown;
      ++unrouted;
    } else if (!valid_key(key) || key.find('\0') != std::string::npos) {
      EXPECT_EQ(res.status, 400) << shown;
      EXPECT_EQ(res.body, "Invalid label:tag format") << shown;
      ++refused;
    } else {
      EXPECT_EQ(res.status, 200) << shown;
      EXPECT_EQ(res.body, hash_text_of(content)) << shown;
      stored[key] = hash_text_of(content);
      ++accepted;
    }
  }
  const Listing listing = read_listing(server);
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.hashes, stored);
  for (const auto& [key, hash] : stored) {
    const std::string target = encode_key(random, key);
    EXPECT_EQ(server.get("/hash/" + target).body, hash) << printable(key) << " read as " << printable(target);
  }
  EXPECT_EQ(store_problems(server), std::vector<std::string>{});
  std::cout << "upload route: " << count << " keys (seed " << fuzz_seed + 3 << "): " << accepted << " stored, "
            << refused << " refused with 400, " << unrouted << " unrouted (CR or LF)" << std::endl;
}

}  // namespace
}  // namespace crateward::testing
