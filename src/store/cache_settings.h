// Where the local copies of shared objects are kept and how much room they
// may take, as the configuration names them.
#pragma once

#include <cstdint>
#include <filesystem>

namespace crateward {

struct CacheSettings {
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
};

}  // namespace crateward
