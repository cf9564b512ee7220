// The archive content hash of a gzip-compressed tar file: the directory hash
// of what it unpacks to, independent of compression and tar headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crateward {

// Tests the archive with gunzip, unpacks it with tar into a TempDirectory
// "tgz_unpack_..." and hashes the unpacked tree. 0 when the archive cannot be
// opened, tested, unpacked or hashed. Throws what the TempDirectory
// constructor throws.
std::uint64_t get_hash_from_tgz(const std::string& path);

// Runs a program found on the search path with these arguments (argv[0] is
// the program's name), without a shell, and waits for it. True only for a
// normal exit with status 0.
bool run_program(const std::vector<std::string>& argv);

}  // namespace crateward
