// SHA-256 digests (FIPS 180-4) as lowercase hexadecimal text, of bytes fed in
// pieces and of whole files: the strong checksum recorded beside an object in
// a shared object store, where the 64-bit content hash alone could collide.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;

namespace crateward {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False, and every later call fails too, when the library fails.
  bool update(const char* data, std::size_t size);
  // The 64 hex digits of everything fed so far; empty when a step failed.
  // Ends the digest: call it once.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context;
  bool failed;
};

// The file's digest, or empty when it cannot be read (one line on standard
// error with the quoted path says why).
std::string sha256_file(const std::filesystem::path& path);

}  // namespace crateward
