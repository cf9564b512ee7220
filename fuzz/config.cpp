// The configuration loader on any document: it is loaded, or refused with
// one line on standard error for each problem, never a crash or an escaping
// exception; loading the same file again gives the same settings.
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "service/config.h"

namespace {

using namespace crateward;
using crateward::fuzz::CapturedErrors;
using crateward::fuzz::MemoryFile;
using crateward::fuzz::require;

struct Outcome {
  bool loaded = false;
  ServerConfig config;
  std::string errors;
};

Outcome load(const std::string& path) {
  Outcome outcome;
  CapturedErrors errors;
  try {
    outcome.loaded = load_config(path, outcome.config);
  } catch (const std::exception& e) {
    require(false, "no exception escapes the loader", e.what());
  } catch (...) {
    require(false, "no exception escapes the loader");
  }
  outcome.errors = errors.str();
  return outcome;
}

bool same(const ServerConfig& a, const ServerConfig& b) {
  const auto objects = [](const ServerConfig& c) {
    if (!c.shared_objects) return std::string("none");
    const auto& s = *c.shared_objects;
    return s.endpoint + '\n' + s.bucket + '\n' + s.region + '\n' + s.access_key + '\n' + s.secret_key;
  };
  return a.write_tokens == b.write_tokens && a.object_store_path == b.object_store_path && a.host == b.host &&
         a.port == b.port && a.postgres_index == b.postgres_index && objects(a) == objects(b);
}

// One line or more, each "PATH: problem" (or the one line of a file that
// cannot be opened), each whole and none repeated.
bool refusal_lines_are_well_formed(const std::string& errors, const std::string& path) {
  if (errors.empty() || errors.back() != '\n') return false;
  std::set<std::string> seen;
  for (std::size_t start = 0; start < errors.size();) {
    const std::size_t end = errors.find('\n', start);
    const std::string line = errors.substr(start, end - start);
    const bool names_the_file = line.rfind(path + ": ", 0) == 0 && line.size() > path.size() + 2;
    if (!(names_the_file || line == "Failed to open config file: " + path) || !seen.insert(line).second) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the file's mode: the owner's alone or open to all,
  // which matters to a file that holds secrets.
  const MemoryFile file(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  require(::fchmod(file.get(), (data[0] & 1) ? 0600 : 0644) == 0, "an in-memory file takes a mode");
  const Outcome first = load(file.path());
  if (first.loaded) {
    require(first.errors.empty(), "a loaded file prints nothing", first.errors);
  } else {
    require(refusal_lines_are_well_formed(first.errors, file.path()),
            "a refusal prints one line for each problem, each naming the file, none twice", first.errors);
  }
  const Outcome second = load(file.path());
  require(second.loaded == first.loaded && same(second.config, first.config) && second.errors == first.errors,
          "loading the same file again gives the same outcome");
  return 0;
}
