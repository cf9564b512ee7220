// Expected digests of bytes in memory and of lists of file hashes, computed
// with the xxHash library's one-shot function, independently of the
// service's own hashing code. Digests of files come from the xxhsum tool
// (xxhsum.h); known digests are in known_values.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <xxhash.h>

#include "known_values.h"

namespace crateward::testing {

inline std::uint64_t one_shot_digest(const std::string& bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

// That digest in decimal, the form the service answers with.
inline std::string digest_text(const std::string& bytes) { return std::to_string(one_shot_digest(bytes)); }

// The digest of file hashes fed as 8 little-endian bytes each, in this order.
inline std::uint64_t tree_digest(const std::vector<std::uint64_t>& file_hashes) {
  std::string bytes;
  for (std::uint64_t hash : file_hashes) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((hash >> (8 * i)) & 0xff));
  }
  return one_shot_digest(bytes);
}

// The directory hash of a tree holding these files (relative path ->
// content): their digests in byte-wise path order.
inline std::uint64_t tree_digest_of(const std::map<std::string, std::string>& files) {
  std::vector<std::uint64_t> hashes;
  for (const auto& [path, content] : files) hashes.push_back(one_shot_digest(content));
  return tree_digest(hashes);
}

}  // namespace crateward::testing
