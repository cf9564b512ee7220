/*
 * Finds the engines folder through an environment variable, parses the settings file in it and
 * runs the engines script on it through the shell. Nothing is cached: each lookup of a setting
 * reads the file again.
 */
#include "engines.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

namespace crateward::testing {

namespace {

std::string engines_dir() {
  const char* dir = std::getenv("CRATEWARD_ENGINES_DIR");
  if (!dir || !*dir) {
    throw std::runtime_error("CRATEWARD_ENGINES_DIR is not set: run these tests through scripts/test-cluster");
  }
  return dir;
}

// Inside single quotes only the quote itself is special to the shell: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::map<std::string, std::string> engine_settings() {
  const std::string path = engines_dir() + "/engines.env";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::string> settings;
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    // Splits at the first "=", so a value may contain more of them; lines without one are skipped,
    // and a repeated name keeps its last value.
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

std::string engine_setting(const std::string& name) {
  const auto settings = engine_settings();
  const auto found = settings.find(name);
  if (found == settings.end()) throw std::runtime_error("engines.env has no " + name);
  return found->second;
}

bool engines_command(const std::string& command, const std::string& argument, const std::string& second) {
  std::string line = shell_quoted(CRATEWARD_ENGINES_SCRIPT) + " " + command + " " + shell_quoted(engines_dir());
  // An empty argument is left out, not passed as '', so `second` needs a non-empty `argument` to
  // keep its position.
  if (!argument.empty()) line += " " + shell_quoted(argument);
  if (!second.empty()) line += " " + shell_quoted(second);
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace crateward::testing
