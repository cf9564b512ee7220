// The digest of a list of file hashes, computed with the xxHash library's
// one-shot function, independently of the service's own hashing code. The
// known digests themselves are in known_values.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xxhash.h>

#include "known_values.h"

namespace crateward::testing {

inline std::uint64_t one_shot_digest(const std::string& bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

// The digest of file hashes fed as 8 little-endian bytes each, in this order.
inline std::uint64_t tree_digest(const std::vector<std::uint64_t>& file_hashes) {
  std::string bytes;
  for (std::uint64_t hash : file_hashes) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((hash >> (8 * i)) & 0xff));
  }
  return one_shot_digest(bytes);
}

}  // namespace crateward::testing
