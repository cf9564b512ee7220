// One owner for an open file descriptor: closed when the owner goes out of
// scope. Whoever opens the descriptor opens it close-on-exec.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace crateward {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }
  // False when the kernel reports an error for data written earlier.
  bool close() {
    if (fd < 0) return true;
    const int result = ::close(fd);
    fd = -1;
    return result == 0;
  }
  // Hands the descriptor over; this owner no longer closes it.
  int release() { return std::exchange(fd, -1); }

 private:
  int fd = -1;
};

// The folder `name` below the folder `at` (or AT_FDCWD), opened read-only
// and never through a link in its last name.
inline FileDescriptor open_folder(int at, const char* name) {
  return FileDescriptor(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace crateward
