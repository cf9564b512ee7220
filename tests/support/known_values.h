// Values the tests expect that come from outside the code under test: XXH64
// digests (seed 0) as `xxhsum -H64` prints them, written here in decimal, and
// the text of the index page. HashTextTest checks the digests against
// xxhsum itself.
#pragma once

#include <cstdint>
#include <string>

namespace crateward::testing::known {

// XXH64 of no bytes (hex ef46db3751d8e999). Also the directory hash of a
// tree without regular files.
constexpr std::uint64_t empty_digest = 17241709254077376921ull;
inline const std::string empty_hash = "17241709254077376921";

// XXH64 of the three bytes "abc" (hex 44bc2cf5ad770999).
constexpr std::uint64_t abc_digest = 4952883123889572249ull;
inline const std::string abc_hash = "4952883123889572249";

// XXH64 of 512 MiB of the letter x (hex de19f4b4c7f54fd5), from
// `head -c 536870912 /dev/zero | tr '\0' x | xxhsum -H64`; BoundedMemory
// holds the stored upload against xxhsum too.
inline const std::string half_gib_of_x_hash = "16004091808123801557";

// Directory hashes: XXH64 of the file digests as 8 little-endian bytes each.
// A tree holding one file "abc" (hex b32a991d315bd521).
constexpr std::uint64_t only_abc_tree = 12910299632472151329ull;
// A tree holding a file "abc" and an empty file, listed in this order
// (hex e9d987189a97ad4e) and in the other (hex bed1ae104b017603).
constexpr std::uint64_t abc_then_empty_tree = 16850648020526017870ull;
constexpr std::uint64_t empty_then_abc_tree = 13749962522339931651ull;

// The index page, served at / and /index.html.
inline const std::string index_page = "<html><body><h1>crateward Template Registry</h1></body></html>";

}  // namespace crateward::testing::known
