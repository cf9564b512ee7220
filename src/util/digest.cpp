/*
 * Feeds bytes to an OpenSSL EVP context and gives the result as raw bytes or hexadecimal text. The
 * failed flag ties the calls together: once a step fails, or finish has run, update returns false
 * and finish returns an empty string. sha256_file drives the same class over a file read in
 * pieces.
 */
#include "util/digest.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "util/string_utils.h"

namespace crateward {

namespace {

constexpr std::size_t read_buffer_size = 1 << 20;
constexpr char hex_digits[] = "0123456789abcdef";

const EVP_MD* evp_algorithm(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::sha512 ? EVP_sha512() : EVP_sha256();
}

}  // namespace

std::size_t digest_size(DigestAlgorithm algorithm) { return algorithm == DigestAlgorithm::sha512 ? 64 : 32; }

Digest::Digest(DigestAlgorithm algorithm) : context(EVP_MD_CTX_new()), kind(algorithm), failed(false) {
  failed = context == nullptr || EVP_DigestInit_ex(context, evp_algorithm(algorithm), nullptr) != 1;
}

Digest::~Digest() { EVP_MD_CTX_free(context); }

bool Digest::update(const char* data, std::size_t size) {
  if (!failed && size > 0) failed = EVP_DigestUpdate(context, data, size) != 1;
  return !failed;
}

std::string Digest::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed || EVP_DigestFinal_ex(context, digest, &length) != 1) {
    failed = true;
    return {};
  }
  failed = true;  // the context is finished
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Digest::hex_digest() { return hex_text(finish()); }

std::string hex_text(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // The unsigned cast keeps bytes from 0x80 up from becoming a negative index; 0xAF gives "af".
    const auto byte = static_cast<unsigned char>(c);
    text += hex_digits[byte >> 4];
    text += hex_digits[byte & 0xf];
  }
  return text;
}

std::string sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    utils::print_error("Cannot open " + utils::quoted(path) + " for its checksum: " + std::strerror(errno));
    return {};
  }
  Digest hasher(DigestAlgorithm::sha256);
  std::vector<char> buffer(read_buffer_size);
  ssize_t count = 0;
  // An interrupted read gives -1 with EINTR and is tried again; a count of 0 ends the loop at the
  // end of the file.
  while ((count = ::read(fd, buffer.data(), buffer.size())) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) hasher.update(buffer.data(), static_cast<std::size_t>(count));
  }
  // Saved first because close may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (count < 0) {
    utils::print_error("Cannot read " + utils::quoted(path) + " for its checksum: " + std::strerror(read_errno));
    return {};
  }
  // The loop need not check update, since a failed one leaves hex_digest with an empty result.
  return hasher.hex_digest();
}

}  // namespace crateward
