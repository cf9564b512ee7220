// The service's settings, the strict loader of its JSON configuration file
// and the checks that start-up makes before it takes the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/s3_settings.h"

namespace crateward {

struct ServerConfig {
  std::vector<std::string> write_tokens;
  // The store directory; with shared objects it holds only upload files
  // (and the lock that keeps it to one process).
  std::filesystem::path object_store_path;
  std::string host = "0.0.0.0";
  std::uint16_t port = 80;
  // A libpq connection string (it may hold a password; never printed): the
  // index is then kept in PostgreSQL instead of the store directory.
  std::optional<std::string> postgres_index;
  std::optional<SharedObjectSettings> shared_objects;
  // Calls to PostgreSQL and to S3 that may be in flight at once: the bounds
  // of the engines' bulkheads.
  unsigned index_pool = 8;
  unsigned objects_connections = 16;
  // One line per answered request on standard output.
  bool access_log = true;
};

// What reading a configuration file gave: the settings (members the file
// does not name keep the defaults of `base`), or every problem found, one
// line each, the members in the order of their names.
struct ConfigReading {
  std::optional<ServerConfig> config;
  bool unreadable = false;  // the file could not be opened (no problem is listed)
  std::vector<std::string> problems;
};

// Reads the file at `path` strictly: it must hold one JSON object and
// nothing after it; an unknown member, a member of a wrong type and a port
// outside 0-65535 are problems, each named by its member. A file that
// selects a shared backend holds secrets, so it must be writable by its
// owner alone and readable by nobody but the owner and the group (mode 0600
// or 0640). Never throws.
ConfigReading read_config(const std::string& path, const ServerConfig& base = ServerConfig{});

// read_config() that prints each problem on standard error, prefixed by the
// path ("Failed to open config file: PATH" for a file that cannot be
// opened); `config` is set only when there was none.
bool load_config(const std::string& path, ServerConfig& config);

// The problems of the file's permissions that keep the service from
// starting (a file that others can write), as whole lines; a file with
// write tokens that others can read gives a line in `warnings`.
std::vector<std::string> config_file_problems(const std::string& path, const ServerConfig& config,
                                              std::vector<std::string>& warnings);

// The problems that start-up would meet later, as whole lines: a store
// directory that this user cannot create or use, or that others can write,
// and a shared backend that this build lacks.
std::vector<std::string> store_problems(const ServerConfig& config, bool backends_built);

// The members that take effect only at a restart whose values differ.
std::vector<std::string> restart_only_changes(const ServerConfig& running, const ServerConfig& read);

// Where the configuration file lives by default, relative to the user's
// home directory.
extern const char* const config_relative_path;

// The text written to a configuration file on first run.
extern const char* const first_run_config;

}  // namespace crateward
