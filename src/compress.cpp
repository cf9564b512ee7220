#include "compress.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hash.h"
#include "string_utils.h"
#include "temp_directory.h"

extern char** environ;

namespace crateward {

namespace {

const std::string kUnpackPrefix = "tgz_unpack_";
const std::string kSpawnFailed = "Failed to start ";

// Every path goes in as the argument of an option or after "--", so no path
// can be taken for an option. --force-local keeps a name with a colon from
// being read as a remote host; --no-same-owner keeps the archive's owners out
// of the unpacked tree.
std::vector<std::string> gunzip_test_command(const std::string& archive) {
  return {"gunzip", "-t", "--", archive};
}

std::vector<std::string> tar_extract_command(const std::string& archive, const std::string& directory) {
  return {"tar", "--extract", "--gzip", "--no-same-owner", "--force-local", "--file", archive, "--directory", directory};
}

// Proves the archive can be read before any tool is started; kept open until
// the call returns, but the tools read the archive by its name.
class OpenArchive {
 public:
  explicit OpenArchive(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenArchive() {
    if (fd >= 0) ::close(fd);
  }
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  bool is_open() const { return fd >= 0; }

 private:
  int fd;
};

// The service ignores SIGPIPE; the tools get the default disposition back and
// an empty signal mask, as if started from a shell.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes, &empty);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes; }

 private:
  posix_spawnattr_t attributes;
};

bool wait_for_success(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  const SpawnAttributes attributes;
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, arguments[0], nullptr, attributes.get(), arguments.data(), environ);
  if (error != 0) {
    utils::print_error(kSpawnFailed + argv[0] + ": " + std::error_code(error, std::generic_category()).message());
    return false;
  }
  return wait_for_success(child);
}

std::uint64_t get_hash_from_tgz(const std::string& path) {
  const OpenArchive archive(path);
  if (!archive.is_open()) return 0;
  if (!run_program(gunzip_test_command(path))) return 0;

  const TempDirectory unpack_directory(kUnpackPrefix);
  if (!run_program(tar_extract_command(path, unpack_directory.string()))) return 0;
  // Modes stored in the archive do not enter its hash: files and directories
  // it made unreadable are read all the same.
  grant_owner_access(unpack_directory.path());
  return hash_directory_contained(unpack_directory.string());
}

}  // namespace crateward
