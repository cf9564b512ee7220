/*
 * Computes SHA-256 through one OpenSSL context, either from pieces or by reading a file through a
 * fixed buffer. Once `failed` is set no later call touches the context, so sha256_file() can
 * ignore what update() returns and still end with an empty digest.
 */
#include "store/sha256.h"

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

}  // namespace

Sha256::Sha256() : context(EVP_MD_CTX_new()), failed(false) {
  failed = context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1;
}

// Freeing a null context does nothing, so a failed allocation needs no check here.
Sha256::~Sha256() { EVP_MD_CTX_free(context); }

bool Sha256::update(const char* data, std::size_t size) {
  if (!failed && size > 0) failed = EVP_DigestUpdate(context, data, size) != 1;
  return !failed;
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed || EVP_DigestFinal_ex(context, digest, &length) != 1) {
    failed = true;
    return {};
  }
  failed = true;  // the context is finished
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0x3a gives '3' (0x3a >> 4), then 'a' (0x3a & 0xf is 10).
    text += hex_digits[digest[i] >> 4];
    text += hex_digits[digest[i] & 0xf];
  }
  return text;
}

std::string sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    utils::print_error("Cannot open " + utils::quoted(path) + " for its checksum: " + std::strerror(errno));
    return {};
  }
  Sha256 hasher;
  std::vector<char> buffer(read_buffer_size);
  ssize_t count = 0;
  // A read interrupted by a signal is retried; end of file leaves count at 0, another error at -1.
  while ((count = ::read(fd, buffer.data(), buffer.size())) > 0 || (count < 0 && errno == EINTR)) {
    if (count > 0) hasher.update(buffer.data(), static_cast<std::size_t>(count));
  }
  // Saved first, since close() may overwrite errno.
  const int read_errno = errno;
  ::close(fd);
  if (count < 0) {
    utils::print_error("Cannot read " + utils::quoted(path) + " for its checksum: " + std::strerror(read_errno));
    return {};
  }
  return hasher.hex_digest();
}

}  // namespace crateward
