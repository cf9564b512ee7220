// The options that both programs take alike (--help, --version, --config,
// --check-config), the version, and the check of a configuration without
// starting anything.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace crateward {

// "0.2.0": the version of this build.
extern const char* const version;

// The exit status for a command line that is not understood.
constexpr int usage_status = 2;

struct CommonOptions {
  std::optional<std::filesystem::path> config;  // --config PATH
  bool help = false;
  bool version = false;
  bool check_config = false;
};

enum class OptionTaken { taken, not_common, invalid };

// Takes argv[i] when it is a common option (moving `i` past its value);
// `invalid` (with one line on standard error) when its value is missing.
OptionTaken take_common_option(int argc, char** argv, int& i, CommonOptions& options);

// The configuration file: --config, or the default below $HOME; nullopt
// (with one line on standard error) when HOME is unset.
std::optional<std::filesystem::path> config_path(const CommonOptions& options);

// Reads the file and makes every check that start-up makes before it takes
// the store; prints "configuration ok" on standard output, or each problem
// on standard error, and answers the exit status (0 or 1).
int check_config_file(const std::filesystem::path& path, bool backends_built);

}  // namespace crateward
