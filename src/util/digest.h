// Cryptographic digests through OpenSSL's EVP interface (SHA-256 and
// SHA-512, FIPS 180-4), of bytes fed in pieces and of whole files: the
// checksum recorded beside an object in a shared object store, and the
// digests a client sends with an upload for the service to verify.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct evp_md_ctx_st;

namespace crateward {

enum class DigestAlgorithm { sha256, sha512 };

// The digest's length in bytes: 32 or 64.
std::size_t digest_size(DigestAlgorithm algorithm);

class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  DigestAlgorithm algorithm() const { return kind; }
  // False, and every later call fails too, when the library fails.
  bool update(const char* data, std::size_t size);
  // The raw bytes of everything fed so far; empty when a step failed.
  // Ends the digest: call it or hex_digest once.
  std::string finish();
  // The same as lowercase hexadecimal text.
  std::string hex_digest();

 private:
  evp_md_ctx_st* context;
  DigestAlgorithm kind;
  bool failed;
};

// Bytes as lowercase hexadecimal text.
std::string hex_text(const std::string& bytes);

// The file's SHA-256 digest in hexadecimal, or empty when it cannot be read
// (one line on standard error with the quoted path says why).
std::string sha256_file(const std::filesystem::path& path);

}  // namespace crateward
