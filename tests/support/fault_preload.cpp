// Fault points for the calls that libfiu's POSIX wrappers do not reach
// (sendfile, accept4), preloaded into the server beside them by the syscall
// fault tests: "linux/io/sendfile" and "linux/io/net/accept4" fail the call
// with the point's failinfo as errno (EIO when it has none), like libfiu's
// own wrappers.
#include <cerrno>
#include <cstdint>
#include <dlfcn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <fiu.h>

namespace {

bool injected(const char* point) {
  if (!fiu_fail(point)) return false;
  const auto info = reinterpret_cast<std::intptr_t>(fiu_failinfo());
  errno = info != 0 ? static_cast<int>(info) : EIO;
  return true;
}

template <typename Function>
Function* next(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  static auto* const real = next<ssize_t(int, int, off_t*, size_t)>("sendfile");
  if (injected("linux/io/sendfile")) return -1;
  return real(out_fd, in_fd, offset, count);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static auto* const real = next<int(int, sockaddr*, socklen_t*, int)>("accept4");
  if (injected("linux/io/net/accept4")) return -1;
  return real(fd, address, length, flags);
}
