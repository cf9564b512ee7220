// Running other programs for the tests (tar, gzip, xxhsum, python3...)
// without a shell: the one runner, by status, into a file or collecting what
// it prints; and a scope guard for the working directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crateward::testing {

// Runs a program found on the search path with these arguments (argv[0] is
// the program's name), without a shell, and waits for it; its standard
// output goes to `output` when given. True only for a normal exit with
// status 0.
bool run_program(const std::vector<std::string>& argv,
                 const std::optional<std::filesystem::path>& output = std::nullopt);

// run_program that throws when the program does not succeed, for the steps
// that make a test's input.
void run_or_throw(const std::vector<std::string>& argv,
                  const std::optional<std::filesystem::path>& output = std::nullopt);

// The standard output of `argv` (standard error dropped: xxhsum writes
// progress there), or nullopt when it could not be started or did not exit
// with status 0.
std::optional<std::string> program_output(const std::vector<std::string>& argv);

// Changes the working directory for its scope and changes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved;
};

}  // namespace crateward::testing
