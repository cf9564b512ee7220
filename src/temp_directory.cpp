#include "temp_directory.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "string_utils.h"

namespace crateward {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxDraws = 5;
constexpr mode_t kPrivateMode = 0700;

const std::string kNoUniqueName = "Failed to find unique temporary directory path after multiple retries.";
const std::string kAlreadyCreated = "Failed to create temporary directory: ";
const std::string kCreateFilesystemError = "Filesystem error creating temporary directory: ";
const std::string kRemoveError = "Error removing temporary directory ";
const std::string kCleanupError = "Error during temporary directory cleanup for ";
const std::string kCleanupUnknownError = "Unknown error during temporary directory cleanup for ";

std::uint64_t clock_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Anything at all (even a dangling link) occupies a name. A status that
// cannot be read counts as free: creating the directory then reports why.
bool name_taken(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool draw_free_path(const fs::path& base, const std::string& prefix, fs::path& out) {
  std::mt19937_64 generator(clock_seed());
  std::uniform_int_distribution<std::uint64_t> number(0, std::numeric_limits<std::uint64_t>::max());
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    out = base / (prefix + std::to_string(number(generator)));
    if (!name_taken(out)) return true;
  }
  return false;
}

// mkdir itself rather than create_directory: the mode is set at creation, so
// the directory is never open to other users, not even for a moment.
void create_private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), kPrivateMode) == 0) return;
  const int error = errno;
  if (error == EEXIST) throw std::runtime_error(kAlreadyCreated + path.string());
  const fs::filesystem_error cause("cannot create directory", path, std::error_code(error, std::generic_category()));
  throw std::runtime_error(kCreateFilesystemError + path.string() + " - " + cause.what());
}

void remove_tree(const fs::path& path) {
  if (!fs::exists(fs::symlink_status(path))) return;
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    // Directories without write or search permission (as an archive may
    // unpack them) cannot be emptied until they are opened up again.
    grant_owner_access(path);
    error.clear();
    fs::remove_all(path, error);
  }
  if (error) utils::print_error(kRemoveError + path.string() + ": " + error.message());
}

}  // namespace

void grant_owner_access(const fs::path& root) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(root, error);
  if (error) return;
  if (fs::is_regular_file(status)) {
    fs::permissions(root, fs::perms::owner_read, fs::perm_options::add | fs::perm_options::nofollow, error);
    return;
  }
  if (!fs::is_directory(status)) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    grant_owner_access(it->path());
  }
}

TempDirectory::TempDirectory(const std::string& prefix) {
  const fs::path base = fs::temp_directory_path();
  if (!draw_free_path(base, prefix, dir_path)) throw std::runtime_error(kNoUniqueName);
  create_private_directory(dir_path);
}

TempDirectory::~TempDirectory() {
  // Reporting can itself fail (out of memory); nothing may leave a destructor.
  try {
    remove_tree(dir_path);
  } catch (const std::exception& error) {
    try {
      utils::print_error(kCleanupError + dir_path.string() + ": " + error.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      utils::print_error(kCleanupUnknownError + dir_path.string());
    } catch (...) {
    }
  }
}

const std::filesystem::path& TempDirectory::path() const { return dir_path; }

std::string TempDirectory::string() const { return dir_path.string(); }

}  // namespace crateward
