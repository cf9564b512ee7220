// The service's settings and the loader of its JSON configuration file.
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
};

// Fills `config` from the JSON file at `path`; members the file does not name
// keep their values. A file that selects a shared backend holds secrets,
// so it must be readable and writable by its owner alone (mode 0600). False (with one line on standard error) when the file
// cannot be opened or does not hold a valid configuration; members applied
// before the failing one keep their new values. Never throws.
bool load_config(const std::string& path, ServerConfig& config);

// The service's rules for the file's permissions at start: a file that
// others can write is refused (false, with one line naming it); one that
// holds write tokens and that others can read gets a warning line.
bool config_permissions_allow_start(const std::string& path, const ServerConfig& config);

// Where the configuration file lives, relative to the user's home directory.
extern const char* const config_relative_path;

// The text written to a configuration file on first run.
extern const char* const first_run_config;

}  // namespace crateward
