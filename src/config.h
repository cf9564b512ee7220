// The service's settings and the loader of its JSON configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace crateward {

struct ServerConfig {
  std::vector<std::string> write_tokens;
  std::filesystem::path object_store_path;
  std::string host = "0.0.0.0";
  std::uint16_t port = 80;
};

// Fills `config` from the JSON file at `path`; members the file does not name
// keep their values. False (with one line on standard error) when the file
// cannot be opened or does not hold a valid configuration; members applied
// before the failing one keep their new values. Never throws.
bool load_config(const std::string& path, ServerConfig& config);

// Where the configuration file lives, relative to the user's home directory.
extern const char* const config_relative_path;

// The text written to a configuration file on first run.
extern const char* const first_run_config;

}  // namespace crateward
