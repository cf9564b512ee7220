/*
 * Gives tests a private directory that disappears with its owner, and plain file helpers to fill
 * it. The helpers that write or read contents throw std::runtime_error on failure, so a broken
 * fixture stops the test; set_immutable_flag() returns false instead, since a caller may run where
 * the flag is not allowed. The directory's destructor ignores errors, as it must not throw.
 */
#include "scratch.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crateward::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp && *tmp) ? tmp : "/tmp";
  std::string pattern = base + "/crateward-test-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  dir = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests may leave directories without permissions behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so adding the owner's rights
    // here lets the walk go into it. Links are passed over because fs::permissions follows them
    // and would change a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ftruncate sets the length and pwrite fills in the data: size 10, "abc" at offset 4 gives four
// zeros, abc, three zeros. Data reaching past size makes the file longer. A short write counts as
// failure.
void write_sparse_file(const fs::path& path, std::uint64_t size, const std::string& data, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  const bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                       (data.empty() || ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
                                            static_cast<ssize_t>(data.size()));
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path.string());
}

bool set_immutable_flag(const fs::path& path, bool on) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  // The flags just read are written back with one bit changed, so the file's other flags survive;
  // when reading them failed, nothing is written.
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  // Each byte is the low eight bits of one draw.
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

}  // namespace crateward::testing
