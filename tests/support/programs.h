// Helpers that tests use around other programs and the process's own
// state: running a tool (tar, gzip, xxhsum...) without a shell, and a scope
// guard for the working directory.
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
