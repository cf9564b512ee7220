// Digests of files as the xxhsum tool (Debian package xxhash) computes them:
// the reference the tests hold the store's object files and the service's
// content hashes against, independent of the code under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace crateward::testing {

// The XXH64 digests (seed 0) of `files` in hex as `xxhsum -H64` prints them,
// one for each file in this order, from one run of the tool; nullopt (and
// one line on standard error) when a file could not be read or the tool did
// not run.
std::optional<std::vector<std::string>> xxhsum_hex(const std::vector<std::filesystem::path>& files);

// The same as numbers.
std::optional<std::vector<std::uint64_t>> xxhsum_digests(const std::vector<std::filesystem::path>& files);

// The digest of one file.
std::optional<std::uint64_t> xxhsum_digest(const std::filesystem::path& file);

// That digest in decimal, the form of the service's hash text; empty when
// the file could not be hashed.
std::string xxhsum_text(const std::filesystem::path& file);

}  // namespace crateward::testing
