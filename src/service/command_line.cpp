/*
 * Turns the options shared by the programs into a CommonOptions and checks a configuration on
 * request. take_common_option looks at one argument per call, so the loop over argv belongs to the
 * caller, which also handles whatever comes back as not_common. config_path then picks the file,
 * and check_config_file runs the reading and the checks from config.cpp over it.
 */
#include "service/command_line.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "service/config.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

const char* const version = CRATEWARD_VERSION;

OptionTaken take_common_option(int argc, char** argv, int& i, CommonOptions& options) {
  const std::string argument = argv[i];
  const std::string config_prefix = "--config=";
  if (argument == "--help" || argument == "-h") {
    options.help = true;
  } else if (argument == "--version" || argument == "-V") {
    options.version = true;
  } else if (argument == "--check-config") {
    options.check_config = true;
  } else if (argument == "--config") {
    // An empty value is refused like an absent one; `i` still points at --config then.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      utils::print_error("--config needs a path");
      return OptionTaken::invalid;
    }
    // Leaves `i` on the value, so the caller's own step moves past it: --config at 1 ends with i =
    // 2.
    options.config = argv[++i];
  } else if (argument.rfind(config_prefix, 0) == 0) {
    if (argument.size() == config_prefix.size()) {
      utils::print_error("--config needs a path");
      return OptionTaken::invalid;
    }
    options.config = argument.substr(config_prefix.size());
  } else {
    return OptionTaken::not_common;
  }
  return OptionTaken::taken;
}

std::optional<fs::path> config_path(const CommonOptions& options) {
  if (options.config) return options.config;
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    utils::print_error("HOME is not set; cannot locate the configuration file (name it with --config)");
    return std::nullopt;
  }
  return fs::path(home) / config_relative_path;
}

int check_config_file(const fs::path& path, bool backends_built) {
  ServerConfig config;
  // load_config prints its own problems, and the later checks need the configuration it fills.
  if (!load_config(path.string(), config)) return 1;
  std::vector<std::string> warnings;
  std::vector<std::string> problems = config_file_problems(path.string(), config, warnings);
  for (const auto& line : store_problems(config, backends_built)) problems.push_back(line);
  for (const auto& line : problems) utils::print_error(line);
  // Warnings are printed but leave the exit status alone.
  for (const auto& line : warnings) utils::print_error(line);
  if (!problems.empty()) return 1;
  std::cout << "configuration ok" << std::endl;
  return 0;
}

}  // namespace crateward
