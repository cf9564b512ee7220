// Runs one of the project's programs to its end for a test and keeps what it
// wrote: through the emulator when CRATEWARD_EMULATOR is set (unless it is a
// program of the machine), with a time limit, optionally with standard error
// on a terminal.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace crateward::testing {

struct CommandResult {
  int status = -1;  // exit status; 128 + signal when killed; -1 when it did not end in time
  std::string out;
  std::string err;
};

struct CommandOptions {
  // Replaced or added environment variables; the value "\x01unset" removes one.
  std::map<std::string, std::string> environment;
  // Standard error (and standard output) on a new pseudo-terminal instead of files.
  bool terminal = false;
  std::chrono::milliseconds timeout{60000};
  // A program of the machine (useradd, say), never run through the emulator.
  bool host_program = false;
};

CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

}  // namespace crateward::testing
