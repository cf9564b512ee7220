/*
 * Reads the JSON configuration into a ServerConfig and gathers what is wrong with it as lines of
 * text, so that one run can report several problems. read_config parses the file and hands the
 * document to read_document, which registers a reader for each member with a MemberReader; nested
 * objects get a MemberReader of their own that appends to the same list. The readers fill a copy
 * of the base configuration, and that copy is handed out only when the list is empty.
 * config_file_problems and store_problems take a filled configuration and look at file modes and
 * the store directory.
 */
#include "service/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "http/tls_context.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;
using nlohmann::json;

// Must stay relative: joining an absolute path to $HOME with operator/ would drop the $HOME part.
const char* const config_relative_path = ".config/crateward/config.json";

// Each member named here has to be one that read_document registers, or the file would be refused
// as having an unknown member.
const char* const first_run_config =
    "\n"
    "{\n"
    "    \"write_tokens\": [\n"
    "    ],\n"
    "    \"object_store_path\": \"/home/svc/.crateward/\",\n"
    "    \"host\": \"0.0.0.0\",\n"
    "    \"port\": 8123\n"
    "}\n";

namespace {

// The kinds complete the sentence "member … must be …, not …" in MemberReader::check, so they
// carry their own article and no full stop.
const char* const text_kind = "a text";
const char* const nonempty_text_kind = "a non-empty text";
// 2^64, the first number that no std::uint64_t holds.
constexpr double beyond_whole_numbers = 18446744073709551616.0;

// The bounds of whole-number members: deadlines up to ten minutes, pools
// and connections up to a thousand, a cache up to 2^50 bytes (1 PiB).
constexpr std::uint64_t max_timeout_ms = 600'000;
constexpr std::uint64_t max_connections = 1000;
constexpr std::uint64_t max_cache_bytes = std::uint64_t{1} << 50;
constexpr std::uint64_t max_port = 65535;

// What a value is, for a message: its type, or the number itself.
std::string found_kind(const json& value) {
  // Showing the number itself tells the reader which bound was missed: a pool of 0 gives `member
  // "index"."pool" must be a whole number from 1 to 1000, not 0`.
  if (value.is_number()) return value.dump();
  if (value.is_null()) return "null";
  if (value.is_string() && value.get<std::string>().empty()) return "an empty string";
  const std::string type = value.type_name();
  return (type == "array" || type == "object" ? "an " : "a ") + type;
}

// The optimal string alignment distance: edits, adjacent swaps included.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row 0
  // and column 0 are pure insertions and deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Counts a swap of neighbours as one edit instead of two. For "prot" against "port", at i =
      // j = 3 the letters cross over, so d[3][3] is d[1][1] + 1 = 1, and the matching "t" keeps it
      // at 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string lower(std::string text) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be negative
  // for the bytes of non-ASCII names, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The known name closest to `name`, when one is near enough to be a slip.
std::optional<std::string> nearest_name(const std::string& name, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& candidate : known) {
    // Only the name from the file is lowered; the registered names have to be in lower case
    // already for this to ignore case.
    const std::size_t distance = edit_distance(lower(name), candidate);
    // A third of the candidate's length, held between 1 and 2, so that short names do not match
    // nearly anything: "port" allows one edit (4 / 3 = 1), "bucket" two (6 / 3 = 2).
    const std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(2, candidate.size() / 3));
    // The strict comparison keeps the candidate registered first when two are equally near.
    if (distance <= allowed && (!best || distance < best_distance)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

// Checks one JSON object against its members' readers: each unknown member
// and each member a reader refuses becomes a problem.
class MemberReader {
 public:
  // `where` is the path of the object being checked, with a trailing dot, or empty at the top
  // level. The problem list is held by reference and shared with nested readers, so it must
  // outlive this object.
  MemberReader(std::string where, std::vector<std::string>& problems) : where(std::move(where)), problems(problems) {}

  using Read = std::function<std::optional<std::string>(const json& value)>;
  // `read` answers the kind expected when it refuses the value.
  void member(const std::string& name, Read read) { readers.emplace_back(name, std::move(read)); }

  void check(const json& object, const std::vector<std::string>& required = {}) {
    std::vector<std::string> known;
    for (const auto& [name, read] : readers) known.push_back(name);
    // The json type keeps members sorted by key, so readers run in key order, not in the order of
    // the file or of registration. No reader may rely on another having run first.
    for (const auto& item : object.items()) {
      const std::string& name = item.key();
      const json& value = item.value();
      auto reader = std::find_if(readers.begin(), readers.end(), [&](const auto& r) { return r.first == name; });
      if (reader == readers.end()) {
        std::string line = "unknown member " + path_of(name);
        if (auto near = nearest_name(name, known)) line += " (did you mean \"" + *near + "\"?)";
        problems.push_back(line);
        // An unknown member has no reader to call; the loop goes on so that the remaining members
        // are still checked.
        continue;
      }
      // An empty answer means the reader has accepted the value and stored it.
      if (auto expected = reader->second(value)) {
        problems.push_back("member " + path_of(name) + " must be " + *expected + ", not " + found_kind(value));
      }
    }
    // Only absence is reported here; a required member that is present but wrong already has its
    // line from the loop above.
    for (const auto& name : required) {
      if (!object.contains(name)) problems.push_back("member " + path_of(name) + " is missing");
    }
  }

  // Dumping the name as JSON quotes and escapes it, so a line break inside a name cannot split the
  // message.
  std::string path_of(const std::string& name) const { return where + json(name).dump(); }

 private:
  std::string where;
  std::vector<std::string>& problems;
  std::vector<std::pair<std::string, Read>> readers;
};

// The returned reader keeps a reference to `out`, which must therefore live until check() has run.
// A refused value leaves `out` as it was.
MemberReader::Read text_into(std::string& out, bool nonempty) {
  return [&out, nonempty](const json& value) -> std::optional<std::string> {
    if (!value.is_string() || (nonempty && value.get<std::string>().empty())) {
      return nonempty ? nonempty_text_kind : text_kind;
    }
    out = value.get<std::string>();
    return std::nullopt;
  };
}

std::optional<std::string> read_tokens(const json& value, std::vector<std::string>& tokens) {
  const char* const kind = "a list of texts";
  if (!value.is_array()) return kind;
  // Collected apart and moved over at the end, so a bad item halfway through leaves `tokens`
  // untouched. An empty list is accepted.
  std::vector<std::string> read;
  for (const auto& item : value) {
    if (!item.is_string()) return std::string(kind) + " (an item is " + found_kind(item) + ")";
    read.push_back(item.get<std::string>());
  }
  tokens = std::move(read);
  return std::nullopt;
}

// The value when it is a whole number of at least 0, exactly: a JSON
// integer, or a number without a fraction such as 5.0.
std::optional<std::uint64_t> whole_number(const json& value) {
  // The parser stores integers without a minus sign as unsigned, which keeps the full 64-bit range
  // exact; going through double would round above 2^53.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    return number < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
  }
  // Integers too large for 64 bits also arrive here, because the parser falls back to a double for
  // them.
  if (!value.is_number_float()) return std::nullopt;
  const double number = value.get<double>();
  // The range has to be tested before the cast, since converting a double that does not fit is
  // undefined. 5.0 passes and gives 5; 5.5 differs from its truncation, and 2^64 meets the upper
  // bound, so both are refused.
  if (std::trunc(number) != number || number < 0 || number >= beyond_whole_numbers) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// The reader of every whole-number member: one from `low` to `high`.
template <typename Number>
MemberReader::Read whole_into(Number& out, std::uint64_t low, std::uint64_t high) {
  // The bounds are checked on the 64-bit value before it is narrowed, so `high` must be a value
  // that Number can hold. As with text_into, `out` has to outlive the reader.
  return [&out, low, high](const json& value) -> std::optional<std::string> {
    const std::optional<std::uint64_t> number = whole_number(value);
    if (!number || *number < low || *number > high) {
      return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    }
    out = static_cast<Number>(*number);
    return std::nullopt;
  };
}

// Only "postgres" is required. The other members write straight into `config`, so one that is left
// out keeps the value `config` came with.
void read_index(const json& index, ServerConfig& config, std::vector<std::string>& problems) {
  std::string postgres;
  MemberReader reader("\"index\".", problems);
  reader.member("postgres", text_into(postgres, true));
  reader.member("timeout_ms", whole_into(config.index_timeout_ms, 1, max_timeout_ms));
  reader.member("pool", whole_into(config.index_pool, 1, max_connections));
  reader.member("listing_pool", whole_into(config.index_listing_pool, 1, max_connections));
  reader.check(index, {"postgres"});
  // Set even if a member was refused; the half-read value goes no further, because read_config
  // discards the configuration once there is a problem. The same holds for the other sections.
  config.postgres_index = postgres;
}

void read_objects(const json& objects, ServerConfig& config, std::vector<std::string>& problems) {
  MemberReader reader("\"objects\".", problems);
  SharedObjectSettings s3;
  reader.member("s3", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return "an object";
    // The inner reader writes its problems to the shared list itself. That is why this lambda
    // answers nullopt even when a member of "s3" was wrong: naming a kind would add a second line
    // claiming that "s3" is not an object.
    MemberReader inner("\"objects\".\"s3\".", problems);
    inner.member("endpoint", text_into(s3.endpoint, true));
    inner.member("bucket", text_into(s3.bucket, true));
    inner.member("region", text_into(s3.region, true));
    inner.member("access_key", text_into(s3.access_key, true));
    inner.member("secret_key", text_into(s3.secret_key, true));
    inner.check(value, {"endpoint", "bucket", "region", "access_key", "secret_key"});
    return std::nullopt;
  });
  reader.member("timeout_ms", whole_into(config.objects_timeout_ms, 1, max_timeout_ms));
  reader.member("connections", whole_into(config.objects_connections, 1, max_connections));
  reader.check(objects, {"s3"});
  config.shared_objects = s3;
}

void read_tls(const json& tls, ServerConfig& config, std::vector<std::string>& problems) {
  TlsSettings settings;
  MemberReader reader("\"tls\".", problems);
  reader.member("certificate", text_into(settings.certificate, true));
  reader.member("key", text_into(settings.key, true));
  // Remembers the length of the list so that only problems of this section hold back the loading
  // below. With 2 problems from earlier members, a missing "key" makes it 3 and the pair is not
  // loaded; if it stays at 2, the pair is tried.
  const std::size_t before = problems.size();
  reader.check(tls, {"certificate", "key"});
  if (problems.size() == before) {
    std::vector<std::string> pair_problems;
    // Called for the problems it reports about the pair; its result is not kept, only the two
    // settings are.
    http::TlsContext::load(settings.certificate, settings.key, pair_problems);
    for (const auto& line : pair_problems) problems.push_back("member \"tls\": " + line);
  }
  config.tls = settings;
}

void read_cache(const json& cache, ServerConfig& config, std::vector<std::string>& problems) {
  MemberReader reader("\"cache\".", problems);
  CacheSettings settings;
  reader.member("path", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_string() || value.get<std::string>().empty()) return nonempty_text_kind;
    settings.path = value.get<std::string>();
    return std::nullopt;
  });
  reader.member("max_bytes", whole_into(settings.max_bytes, 1, max_cache_bytes));
  // Both members are required, and `settings` starts fresh, so a cache section never takes a path
  // or size over from the base configuration.
  reader.check(cache, {"path", "max_bytes"});
  config.cache = settings;
}

void read_document(const json& document, ServerConfig& config, std::vector<std::string>& problems) {
  if (!document.is_object()) {
    problems.push_back("the configuration must be a JSON object, not " + found_kind(document));
    return;
  }
  MemberReader reader("", problems);
  // The lambdas capture `config` and `problems` by reference, which is sound because check() runs
  // them before this function returns.
  reader.member("write_tokens", [&](const json& value) { return read_tokens(value, config.write_tokens); });
  reader.member("object_store_path", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_string()) return text_kind;
    config.object_store_path = value.get<std::string>();
    return std::nullopt;
  });
  reader.member("host", text_into(config.host, false));
  reader.member("port", whole_into(config.port, 0, max_port));
  reader.member("access_log", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_boolean()) return "true or false";
    config.access_log = value.get<bool>();
    return std::nullopt;
  });
  reader.member("index", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return "an object";
    read_index(value, config, problems);
    return std::nullopt;
  });
  reader.member("objects", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return "an object";
    read_objects(value, config, problems);
    return std::nullopt;
  });
  reader.member("tls", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return "an object";
    read_tls(value, config, problems);
    return std::nullopt;
  });
  reader.member("cache", [&](const json& value) -> std::optional<std::string> {
    if (!value.is_object()) return "an object";
    read_cache(value, config, problems);
    return std::nullopt;
  });
  // Nothing is required at this level: `{}` is accepted and leaves `config` equal to the base.
  reader.check(document);
}

// Whether a file that holds secrets can be read or changed by anyone but
// its owner and the members of its group, who may only read it.
bool open_to_others(const std::string& path) {
  struct stat status {};
  // A file whose mode cannot be read counts as open. Modes 0600 and 0640 pass; 0644 fails on the
  // read bit for others, 0660 on the write bit for the group.
  return ::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IXGRP | S_IRWXO)) != 0;
}

// Why this user cannot keep a store at `directory` (created when missing),
// or nothing.
std::optional<std::string> store_directory_problem(const fs::path& directory) {
  if (directory.empty()) return "Object store path is empty";
  const std::string where = "Object store directory cannot be used: " + utils::quoted(directory) + " - ";
  std::error_code ec;
  fs::path existing = directory;
  // Climbs to the nearest ancestor that exists, since that is where creation would begin: for
  // /srv/a/b with only /srv present, it stops at /srv. The root is its own parent, so the last
  // condition ends the loop there.
  while (!fs::exists(existing, ec) && existing.has_parent_path() && existing != existing.parent_path()) {
    // A path that is merely missing does not set `ec`; other failures do, such as a parent that
    // may not be searched.
    if (ec) return where + ec.message();
    existing = existing.parent_path();
  }
  if (!fs::is_directory(existing, ec)) return where + utils::quoted(existing) + " is not a directory";
  const bool exists = existing == directory;
  // An existing store must be readable, writable and searchable. For a missing one, the ancestor
  // needs only write and search permission, which is what creating an entry in it takes.
  if (::access(existing.c_str(), exists ? (R_OK | W_OK | X_OK) : (W_OK | X_OK)) != 0) {
    return where + (exists ? "" : utils::quoted(existing) + ": ") + std::strerror(errno) + " (user " +
           std::to_string(::geteuid()) + ")";
  }
  struct stat status {};
  // Asked only of a store that exists, as a missing one has no mode yet: 0777 is refused, 0775 is
  // not.
  if (exists && ::stat(directory.c_str(), &status) == 0 && (status.st_mode & S_IWOTH) != 0) {
    return "Object store directory is writable by others: " + utils::quoted(directory);
  }
  return std::nullopt;
}

}  // namespace

// Ends in one of three ways: `unreadable` when the file does not open, `problems` when its content
// is refused, or `config` when there is nothing to report.
ConfigReading read_config(const std::string& path, const ServerConfig& base) {
  ConfigReading reading;
  try {
    std::ifstream in(path);
    if (!in) {
      reading.unreadable = true;
      return reading;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Throws on malformed text, an empty file included; the catch below turns that into a problem
    // line.
    const json document = json::parse(text.str());
    // Members missing from the file keep the value they have in `base`, so the caller's choice of
    // base decides the defaults.
    ServerConfig config = base;
    read_document(document, config, reading.problems);
    // The database setting and the storage keys count as secrets, and here an open mode refuses
    // the file. It is looked at only once the content is accepted, because until then `config` may
    // be half read.
    if (reading.problems.empty() && (config.postgres_index || config.shared_objects) && open_to_others(path)) {
      reading.problems.push_back("the file holds secrets but others may read or change it; make it mode 0600 or 0640");
    }
    if (reading.problems.empty()) reading.config = std::move(config);
  } catch (const std::exception& e) {
    reading.problems.push_back(std::string("not valid JSON: ") + e.what());
  }
  return reading;
}

bool load_config(const std::string& path, ServerConfig& config) {
  // The caller's configuration serves as the base and is replaced only on success; after a false
  // answer it is unchanged.
  ConfigReading reading = read_config(path, config);
  if (reading.unreadable) utils::print_error("Failed to open config file: " + path);
  for (const auto& problem : reading.problems) utils::print_error(path + ": " + problem);
  if (!reading.config) return false;
  config = std::move(*reading.config);
  return true;
}

std::vector<std::string> config_file_problems(const std::string& path, const ServerConfig& config,
                                              std::vector<std::string>& warnings) {
  std::vector<std::string> problems;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return problems;
  if ((status.st_mode & S_IWOTH) != 0) {
    problems.push_back("Configuration file is writable by others: " + utils::quoted(path));
  }
  // Readable tokens give a warning, not a problem: mode 0644 with a token listed warns, and with
  // an empty list it says nothing. A mode that lets others write is a problem either way.
  if (!config.write_tokens.empty() && (status.st_mode & S_IROTH) != 0) {
    warnings.push_back("Warning: the configuration file holds write tokens that others can read; "
                       "make it mode 0600 or 0640: " + utils::quoted(path));
  }
  return problems;
}

std::vector<std::string> store_problems(const ServerConfig& config, bool backends_built) {
  std::vector<std::string> problems;
  if (auto problem = store_directory_problem(config.object_store_path)) problems.push_back(*problem);
  // Either setting alone selects a shared backend, so one of them is enough to need a build that
  // has them.
  if ((config.postgres_index || config.shared_objects) && !backends_built) {
    problems.push_back("A shared backend is selected, but this build has none (build with -DCRATEWARD_BACKENDS=ON)");
  }
  return problems;
}

// Answers the names of top-level members, each at most once however many of its fields differ.
// Changes to write_tokens and access_log are not listed.
std::vector<std::string> restart_only_changes(const ServerConfig& running, const ServerConfig& read) {
  std::vector<std::string> changed;
  if (running.host != read.host) changed.push_back("host");
  if (running.port != read.port) changed.push_back("port");
  if (running.object_store_path != read.object_store_path) changed.push_back("object_store_path");
  if (running.postgres_index != read.postgres_index || running.index_timeout_ms != read.index_timeout_ms ||
      running.index_pool != read.index_pool || running.index_listing_pool != read.index_listing_pool) {
    changed.push_back("index");
  }
  const auto& a = running.shared_objects;
  const auto& b = read.shared_objects;
  const bool objects_same =
      a.has_value() == b.has_value() &&
      (!a || (a->endpoint == b->endpoint && a->bucket == b->bucket && a->region == b->region &&
              a->access_key == b->access_key && a->secret_key == b->secret_key));
  if (!objects_same || running.objects_timeout_ms != read.objects_timeout_ms ||
      running.objects_connections != read.objects_connections) {
    changed.push_back("objects");
  }
  const auto& c = running.cache;
  const auto& d = read.cache;
  // If just one side has a cache, the first test settles it and neither pointer is followed.
  if (c.has_value() != d.has_value() || (c && (c->path != d->path || c->max_bytes != d->max_bytes))) {
    changed.push_back("cache");
  }
  // A new certificate and key are taken at a reload; HTTPS on or off is not.
  if (running.tls.has_value() != read.tls.has_value()) changed.push_back("tls");
  return changed;
}

}  // namespace crateward
