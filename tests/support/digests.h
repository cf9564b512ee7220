// Known XXH64 digests (seed 0) and the digest of a list of file hashes,
// computed with the xxHash library's one-shot function, independently of the
// service's own hashing code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <xxhash.h>

namespace crateward::testing {

// The digest of no bytes: an empty file, or a tree without regular files.
constexpr std::uint64_t empty_digest = 17241709254077376921ULL;
// The digest of the three bytes "abc".
constexpr std::uint64_t abc_digest = 4952883123889572249ULL;
// The tree digest of one file holding "abc".
constexpr std::uint64_t only_abc_tree = 12910299632472151329ULL;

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
