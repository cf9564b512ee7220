#include "index/index_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index/sqlite_statement.h"
#include "util/file_descriptor.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const wal_suffix = "-wal";
const char* const select_rows = "SELECT label_tag, hash, metadata FROM objects;";

constexpr int busy_timeout_ms = 10000;
constexpr off_t wal_version_offset = 18;

// A read-only connection to the index, closed when it goes out of scope.
class IndexConnection {
 public:
  ~IndexConnection() { sqlite3_close(db); }
  IndexConnection() = default;
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  sqlite3*& handle() { return db; }

 private:
  sqlite3* db = nullptr;
};

// The index's journal mode as its header records it: byte 18 is 2 for WAL.
bool header_says_wal(int folder, const std::string& name) {
  FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char version = 0;
  return file.valid() && ::pread(file.get(), &version, 1, wal_version_offset) == 1 && version == 2;
}

// SQLite reaches the index by a name below the store's descriptor,
// "/proc/self/fd/N/index.db": the kernel resolves /proc/self/fd/N to the
// folder that was opened, wherever it is now, so neither a swapped store
// folder nor a link in its path can redirect it, and the -wal and -shm names
// SQLite derives from it stay below the same descriptor. (A chdir to the
// folder would not do: SQLite turns a relative name into an absolute path.)
// SQLite's own file names would resolve that link into the folder's path
// again, so this VFS keeps a name as given and reports a last name that is a
// link, which SQLITE_OPEN_NOFOLLOW then refuses.
int verbatim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (name[0] != '/' || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  struct stat status {};
  return ::lstat(name, &status) == 0 && S_ISLNK(status.st_mode) ? SQLITE_OK_SYMLINK : SQLITE_OK;
}

// The name of that VFS, registered once beside the default one; nullptr
// when SQLite has no default VFS.
const char* below_descriptor_vfs() {
  static sqlite3_vfs vfs;
  static const bool registered = [] {
    const sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    vfs = *base;
    vfs.pNext = nullptr;
    vfs.zName = "crateward-below-descriptor";
    vfs.xFullPathname = verbatim_full_pathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? vfs.zName : nullptr;
}

// The URI the index is opened by. A reader of a WAL index needs the files
// beside it; when no process has the index open they are missing, and a
// read-only connection would create them and leave them behind. Then
// nothing writes the index, and it is read as an unchanging file instead.
std::string connection_name(int folder, const std::string& name) {
  struct stat status {};
  const std::string wal = name + wal_suffix;
  const bool unchanging = header_says_wal(folder, name) &&
                          ::fstatat(folder, wal.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  return "file:" + utils::percent_encode(path, "/-._~") + "?mode=ro" + (unchanging ? "&immutable=1" : "");
}

}  // namespace

bool read_index_rows_below(int folder, const std::string& name, std::vector<IndexRow>& rows, std::string& error) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno == ENOENT ? "no index file" : std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = S_ISLNK(status.st_mode) ? "it is a symbolic link" : "it is not a regular file";
    return false;
  }
  const char* vfs = below_descriptor_vfs();
  if (vfs == nullptr) {
    error = "SQLite has no file system layer";
    return false;
  }
  IndexConnection connection;
  const std::string uri = connection_name(folder, name);
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(uri.c_str(), &connection.handle(), flags, vfs) != SQLITE_OK) {
    error = connection.handle() ? sqlite3_errmsg(connection.handle()) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
  SqliteStatement query(connection.handle(), select_rows);
  if (!query) {
    error = sqlite3_errmsg(connection.handle());
    return false;
  }
  rows.clear();
  int rc = SQLITE_ROW;
  while ((rc = query.step()) == SQLITE_ROW) rows.push_back({query.text(0), query.text(1), query.text(2)});
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(connection.handle());
    return false;
  }
  return true;
}


bool read_index_rows(const fs::path& path, std::vector<IndexRow>& rows, std::string& error) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const FileDescriptor folder = open_folder(AT_FDCWD, parent.c_str());
  if (!folder.valid()) {
    error = errno == ENOENT ? "no index file" : std::strerror(errno);
    return false;
  }
  return read_index_rows_below(folder.get(), path.filename().string(), rows, error);
}

}  // namespace crateward
