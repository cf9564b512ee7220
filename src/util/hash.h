// Content hashing: the XXH64 digest (seed 0) of files, of whole directory
// trees and of bytes fed in pieces, and the decimal hash text that names
// object files. A hash of 0 means that no hash could be computed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct XXH64_state_s;

namespace crateward {

// The file's XXH64 digest, or 0 when it cannot be opened, read or hashed
// (one line on standard error says why).
std::uint64_t hash_file(const std::string& path);

// The XXH64 digest of what is left to read of `fd`, read in pieces of
// `buffer`'s size; the length of each piece goes to `on_read`. A failed
// read gives 0 with its errno in `read_error`; a failure of the hashing
// itself gives 0 with `read_error` 0 (one line says why).
std::uint64_t hash_descriptor(int fd, std::vector<char>& buffer, int& read_error,
                              const std::function<void(std::size_t)>& on_read = nullptr);

// The XXH64 digest of the file hashes (8 bytes each, little-endian) of every
// regular file below `directory`, in the order the file system lists them.
// Links to regular files count with the target's content. A file that cannot
// be opened contributes 8 zero bytes; a failing walk gives 0.
std::uint64_t hash_directory_recursive(const std::string& directory);

// Diagnostic printers; nothing in the service calls them.
void hash_demo(const std::string& directory);
int hash_demo_raw(const std::string& directory);

// The hash as the 8 bytes that a tree's hash is made of: least significant
// byte first.
std::array<char, 8> little_endian(std::uint64_t hash);

// The unsigned decimal text of a hash: digits only, no leading zeros.
std::string hash_text(std::uint64_t hash);

// Incremental XXH64 with seed 0 over bytes fed in pieces. digest() gives the
// same value as hash_file over the same bytes, and 0 when any step failed.
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  bool update(const char* data, std::size_t size);
  std::uint64_t digest() const;

 private:
  XXH64_state_s* state;
  bool failed;
};

}  // namespace crateward
