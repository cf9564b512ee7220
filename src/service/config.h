// The service's settings, the strict loader of its JSON configuration file
// and the checks that start-up makes before it takes the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/cache_settings.h"
#include "store/s3_settings.h"

namespace crateward {

// HTTPS: the certificate chain and its private key, both PEM files.
struct TlsSettings {
  std::string certificate;
  std::string key;
  bool operator==(const TlsSettings&) const = default;
};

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
  // The bound of every PostgreSQL call, and the connections of each pool:
  // key lookups and writes; listings.
  int index_timeout_ms = 3000;
  std::size_t index_pool = 8;
  std::size_t index_listing_pool = 2;
  std::optional<SharedObjectSettings> shared_objects;
  // The deadline of each call to the object store, and the connections to
  // it kept open.
  std::uint64_t objects_timeout_ms = 3000;
  std::uint64_t objects_connections = 16;
  // A folder of copies of shared objects, kept under a size.
  std::optional<CacheSettings> cache;
  // One line per answered request on standard output.
  bool access_log = true;
  // With it the port speaks HTTPS alone.
  std::optional<TlsSettings> tls;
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
// nothing after it; an unknown member, a member of a wrong type and a
// whole number outside its member's bounds (a port outside 0-65535, say)
// are problems, each named by its member, and so are TLS
// files that cannot be read or a key that does not match its certificate. A file that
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
