/*
 * Computes XXH64 digests by reading a descriptor in pieces into a StreamHasher, which holds the
 * library state and a failed flag that is never cleared. hash_file opens a path and hands its
 * descriptor to hash_descriptor. hash_tree hashes regular files that way and feeds the results, as
 * 8 bytes each, to a hasher of its own.
 */
#include "util/hash.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include "util/file_descriptor.h"
#include "util/string_utils.h"

namespace crateward {

namespace {

namespace fs = std::filesystem;

constexpr XXH64_hash_t seed = 0;
constexpr std::size_t read_buffer_size = 64 * 1024;

const std::string create_state_failed = "Failed to create hash state";
const std::string reset_state_failed = "Failed to reset hash state";
const std::string open_failed = "Failed to open file: ";
const std::string read_failed = "Failed to read file: ";
const std::string update_failed = "Failed to update hash";
const std::string filesystem_error_prefix = "Filesystem error: ";

// File names do not enter the hash, but the order of the walk does. The result of update is not
// checked here because a failed hasher makes digest return 0.
std::uint64_t hash_tree(const std::string& directory) {
  StreamHasher hasher;
  try {
    const fs::recursive_directory_iterator walk(directory);
    for (const fs::directory_entry& entry : walk) {
      if (!entry.is_regular_file()) continue;
      const auto bytes = little_endian(hash_file(entry.path().string()));
      hasher.update(bytes.data(), bytes.size());
    }
  } catch (const fs::filesystem_error& error) {
    utils::print_error(filesystem_error_prefix + error.what());
    // The partial digest is dropped, since it would pass for the hash of a smaller tree.
    return 0;
  }
  return hasher.digest();
}

}  // namespace

// Starts at the descriptor's current offset and leaves it open for the caller. The buffer must not
// be empty: a read of size 0 returns 0, which would be taken for the end of the file.
std::uint64_t hash_descriptor(int fd, std::vector<char>& buffer, int& read_error,
                              const std::function<void(std::size_t)>& on_read) {
  read_error = 0;
  StreamHasher hasher;
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_error = errno;
      return 0;
    }
    if (got == 0) return hasher.digest();
    if (!hasher.update(buffer.data(), static_cast<std::size_t>(got))) return 0;
    // Called after the piece is hashed, so the reported lengths add up to the bytes hashed so far.
    if (on_read) on_read(static_cast<std::size_t>(got));
  }
}

std::uint64_t hash_file(const std::string& path) {
  // Opened close-on-exec, so that no program started by another thread
  // inherits the descriptor.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    utils::print_error(open_failed + path);
    return 0;
  }
  std::vector<char> buffer(read_buffer_size);
  int read_error = 0;
  const std::uint64_t digest = hash_descriptor(file.get(), buffer, read_error);
  if (read_error != 0) utils::print_error(read_failed + path + ": " + std::strerror(read_error));
  return digest;
}

std::uint64_t hash_directory_recursive(const std::string& directory) { return hash_tree(directory); }

std::array<char, 8> little_endian(std::uint64_t hash) {
  std::array<char, 8> bytes{};
  // Shifts by 0, 8 and so on up to 56: for 0x0102 the first byte is 2, the second 1 and the rest
  // 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(hash >> (8 * i));
  return bytes;
}

void hash_demo(const std::string& directory) {
  utils::print_info("Hashing directory: " + directory);
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t hash = hash_directory_recursive(directory);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  utils::print_info("Hash: " + hash_text(hash) + " (took " + std::to_string(elapsed.count()) + "ms)");
}

int hash_demo_raw(const std::string& directory) {
  std::error_code error;
  // A path that is missing or whose status cannot be read prints 0 and returns 1.
  if (!fs::exists(directory, error)) {
    utils::print_info("0");
    return 1;
  }
  utils::print_info(hash_text(hash_directory_recursive(directory)));
  return 0;
}

std::string hash_text(std::uint64_t hash) { return std::to_string(hash); }

StreamHasher::StreamHasher() : state(XXH64_createState()), failed(false) {
  if (!state) {
    utils::print_error(create_state_failed);
    failed = true;
  } else if (XXH64_reset(state, seed) == XXH_ERROR) {
    utils::print_error(reset_state_failed);
    failed = true;
  }
}

StreamHasher::~StreamHasher() { XXH64_freeState(state); }

bool StreamHasher::update(const char* data, std::size_t size) {
  if (failed) return false;
  if (XXH64_update(state, data, size) == XXH_ERROR) {
    utils::print_error(update_failed);
    failed = true;
  }
  return !failed;
}

// Taking the digest leaves the state unchanged, so more bytes may be fed afterwards.
std::uint64_t StreamHasher::digest() const { return failed ? 0 : XXH64_digest(state); }

}  // namespace crateward
