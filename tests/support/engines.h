// The engines that scripts/cluster/engines runs for the cluster tests: their
// settings, read from the engines.env file in the folder named by
// $CRATEWARD_ENGINES_DIR, and commands that stop and start one of them.
#pragma once

#include <map>
#include <string>

namespace crateward::testing {

// NAME=value lines of engines.env. Throws std::runtime_error when the
// variable is unset or the file cannot be read.
std::map<std::string, std::string> engine_settings();

// One setting; throws when it is missing.
std::string engine_setting(const std::string& name);

// Runs "engines COMMAND DIR [ARGUMENT [SECOND]]"; true when it exits 0.
bool engines_command(const std::string& command, const std::string& argument = "", const std::string& second = "");

}  // namespace crateward::testing
