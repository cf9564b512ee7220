// A scratch directory for one test: created fresh below $TMPDIR (or /tmp),
// removed with everything in it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace crateward::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return dir; }
  std::filesystem::path operator/(const std::string& name) const { return dir / name; }

 private:
  std::filesystem::path dir;
};

// Whole-file helpers for fixtures.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);
// A file of `size` bytes that are zeros (holes, costing no disk) except for
// `data` at `offset`.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size, const std::string& data = "",
                       std::uint64_t offset = 0);

// `size` bytes drawn from a generator seeded with `seed`: the same bytes for
// the same seed.
std::string random_bytes(std::size_t size, std::uint64_t seed);

// Sets or clears the file system's immutable flag (which binds root too).
// False when the file system or the caller's rights do not allow it.
bool set_immutable_flag(const std::filesystem::path& path, bool on);

}  // namespace crateward::testing
