#include "store/store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <optional>
#include <utility>
#include <vector>

#include "util/random.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

constexpr int upload_name_draws = 16;
constexpr std::size_t upload_buffer_size = 1024 * 1024;
// A piece at least this large is written without passing the buffer.
constexpr std::size_t upload_direct_size = 256 * 1024;
constexpr std::size_t compare_chunk = 64 * 1024;

std::string error_text(int error) { return std::strerror(error); }

// False with errno set when a write fails.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads until `size` bytes or the end of the file; the count read, or -1.
ssize_t read_full(int fd, char* data, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, data + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(have);
}

// Whether two files hold the same bytes; nothing when either cannot be
// opened or read (errno says why).
std::optional<bool> same_bytes(const fs::path& a, const fs::path& b) {
  FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first.valid()) return std::nullopt;
  FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!second.valid()) return std::nullopt;
  std::vector<char> left(compare_chunk), right(compare_chunk);
  while (true) {
    const ssize_t got = read_full(first.get(), left.data(), left.size());
    if (got < 0) return std::nullopt;
    const ssize_t more = read_full(second.get(), right.data(), right.size());
    if (more < 0) return std::nullopt;
    if (got != more) return false;
    if (got == 0) return true;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(got)) != 0) return false;
  }
}

enum class StoredContent { same, collision, damaged, unreadable };

// An object file of the upload's hash exists already: it holds the same
// bytes, other bytes that share the hash, or bytes damaged since; or the
// comparison could not read a file (errno says why).
StoredContent compare_stored(const fs::path& object, const fs::path& upload, std::uint64_t hash) {
  std::error_code ec;
  if (!fs::is_regular_file(object, ec)) return StoredContent::damaged;
  if (fs::file_size(object, ec) == fs::file_size(upload, ec) && !ec) {
    const std::optional<bool> same = same_bytes(object, upload);
    if (!same) return StoredContent::unreadable;
    if (*same) return StoredContent::same;
  }
  const FileDescriptor file(::open(object.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return StoredContent::unreadable;
  std::vector<char> buffer(compare_chunk);
  int read_error = 0;
  const std::uint64_t stored = hash_descriptor(file.get(), buffer, read_error);
  if (stored == 0) {
    errno = read_error != 0 ? read_error : EIO;
    return StoredContent::unreadable;
  }
  return stored == hash ? StoredContent::collision : StoredContent::damaged;
}

}  // namespace

// ---- UploadFile ----

UploadFile::UploadFile(fs::path path, FileDescriptor fd) : file_path(std::move(path)), fd(std::move(fd)) {}

UploadFile::~UploadFile() {
  if (placed) return;
  fd.close();
  if (::unlink(file_path.c_str()) != 0 && errno != ENOENT) {
    utils::print_error("Error deleting temp file: " + utils::quoted(file_path) + " - " + error_text(errno));
  }
}

// A large piece is written as it is; small ones are gathered in the buffer
// first, since one write per piece would cost far more than the copy.
void UploadFile::add(const char* data, std::size_t size) {
  if (buffer.empty() && size >= upload_direct_size) {
    added += size;
    write_block(data, size);
    return;
  }
  added += size;
  if (buffer.capacity() < upload_buffer_size) buffer.reserve(upload_buffer_size);
  while (ok && size > 0) {
    const std::size_t take = std::min(size, upload_buffer_size - buffer.size());
    buffer.append(data, take);
    data += take;
    size -= take;
    if (buffer.size() == upload_buffer_size) flush();
  }
}

void UploadFile::flush() {
  if (!buffer.empty()) write_block(buffer.data(), buffer.size());
  buffer.clear();
}

void UploadFile::write_block(const char* data, std::size_t size) {
  if (!ok) return;
  if (!write_all(fd.get(), data, size)) {
    utils::print_error("Failed to write upload file: " + utils::quoted(file_path) + " - " + error_text(errno));
    ok = false;
  } else if (!hasher.update(data, size)) {
    utils::print_error("Failed to hash upload file: " + utils::quoted(file_path));
    ok = false;
  }
  // Start writing back now, so the final fsync has little left to do.
  if (ok) ::sync_file_range(fd.get(), static_cast<off_t>(written), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
  written += size;
}

bool UploadFile::finish() {
  flush();
  digest = ok ? hasher.digest() : 0;
  // The data must be on disk before the file can become an object.
  const bool durable = ok && ::fsync(fd.get()) == 0;
  if (ok && !durable) {
    utils::print_error("Failed to sync upload file: " + utils::quoted(file_path) + " - " + error_text(errno));
  }
  const bool closed = fd.close();
  if (durable && !closed) {
    utils::print_error("Failed to close upload file: " + utils::quoted(file_path) + " - " + error_text(errno));
  }
  return durable && closed;
}

// ---- Placement ----

Placement Placement::settled(PlaceOutcome outcome) { return Placement(nullptr, 0, outcome); }

Placement::Placement(Placement&& other) noexcept
    : store(std::exchange(other.store, nullptr)), hash(other.hash), result(other.result) {}

Placement::~Placement() {
  if (store) store->settle(hash, true);
}

void Placement::undo() {
  if (store) std::exchange(store, nullptr)->settle(hash, false);
}

// ---- Store ----

StoreLock lock_store(int folder) {
  StoreLock lock;
  lock.fd = FileDescriptor(
      ::openat(folder, Store::lock_file_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat status {};
  if (!lock.fd.valid()) {
    lock.error = errno;
    lock.result = lock.error == ELOOP ? StoreLock::Result::link : StoreLock::Result::open_failed;
  } else if (::fstat(lock.fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    lock.result = StoreLock::Result::not_regular;
  } else if (::flock(lock.fd.get(), LOCK_EX | LOCK_NB) == 0) {
    lock.result = StoreLock::Result::locked;
  } else {
    lock.error = errno;
    lock.result = lock.error == EWOULDBLOCK ? StoreLock::Result::in_use : StoreLock::Result::lock_failed;
  }
  if (lock.result != StoreLock::Result::locked) lock.fd.close();
  return lock;
}

Store::Store(fs::path root, FileDescriptor lock)
    : root(std::move(root)), object_prefix((this->root / "").native()), lock_file(std::move(lock)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::open(const fs::path& directory) {
  // Whoever may write the folder may replace any object or the index.
  struct stat folder {};
  if (::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0) {
    utils::print_error("Object store directory is writable by others: " + utils::quoted(directory));
    return nullptr;
  }
  const fs::path lock_path = directory / lock_file_name;
  const FileDescriptor root(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  StoreLock lock;
  lock.error = errno;
  if (root.valid()) lock = lock_store(root.get());
  switch (lock.result) {
    case StoreLock::Result::locked:
      break;
    case StoreLock::Result::link:
    case StoreLock::Result::open_failed:
      utils::print_error("Failed to open the object store's lock file: " + utils::quoted(lock_path) + " - " +
                         error_text(lock.result == StoreLock::Result::link ? ELOOP : lock.error));
      return nullptr;
    case StoreLock::Result::not_regular:
      utils::print_error("Failed to open the object store's lock file: " + utils::quoted(lock_path) +
                         " - not a regular file");
      return nullptr;
    case StoreLock::Result::in_use:
      utils::print_error("Object store is in use by another process: " + utils::quoted(lock_path));
      return nullptr;
    case StoreLock::Result::lock_failed:
      utils::print_error("Failed to lock the object store: " + utils::quoted(lock_path) + " - " +
                         error_text(lock.error));
      return nullptr;
  }
  std::unique_ptr<Store> store(new Store(directory, std::move(lock.fd)));
  store->sweep_upload_files();
  return store;
}

// Upload files belong to requests of the process that made them; with the
// lock held, every one found is a leftover of a process that ended.
void Store::sweep_upload_files() {
  std::error_code ec;
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    if (name.rfind(upload_prefix, 0) == 0 && it->is_regular_file(type_error)) leftovers.push_back(it->path());
  }
  if (ec) utils::print_error("Failed to list the object store: " + utils::quoted(root) + " - " + ec.message());
  for (const fs::path& path : leftovers) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      utils::print_error("Failed to remove a left-over upload file: " + utils::quoted(path) + " - " +
                         error_text(errno));
    }
  }
}

std::unique_ptr<UploadFile> Store::create_upload() {
  // The name must not exist yet; a name that is taken is drawn again.
  for (int draw = 0; draw < upload_name_draws; ++draw) {
    fs::path path = root / (upload_prefix + std::to_string(utils::random_u64()));
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.valid()) return std::unique_ptr<UploadFile>(new UploadFile(std::move(path), std::move(fd)));
    if (errno != EEXIST) {
      utils::print_error("Failed to create an upload file: " + utils::quoted(path) + " - " + error_text(errno));
      return nullptr;
    }
  }
  utils::print_error("Failed to create an upload file: every name drawn in " + utils::quoted(root) +
                     " was taken");
  return nullptr;
}

// Takes the lock of the hash for the placing alone and releases it before
// returning; a stored or present object is then in use until settle().
Placement Store::place(UploadFile& upload) {
  const std::string text = hash_text(upload.hash());
  const fs::path object = object_path(text);
  HashSlot& slot = slot_for(upload.hash());
  const std::lock_guard<std::mutex> lock(slot.mutex);
  Placement placement(nullptr, upload.hash(), PlaceOutcome::failed);

  struct stat status {};
  const bool missing = ::lstat(object.c_str(), &status) != 0;
  if (missing && errno != ENOENT) {
    utils::print_error("Failed to look up object file: " + utils::quoted(object) + " - " + error_text(errno));
    return placement;
  }
  if (!missing) {
    const StoredContent stored = compare_stored(object, upload.path(), upload.hash());
    if (stored == StoredContent::same) {
      ++slot.in_use[upload.hash()].placements;
      placement.store = this;
      placement.result = PlaceOutcome::already_present;
      return placement;
    }
    // A read that failed says nothing of the bytes: neither a collision nor
    // a reason to replace the object.
    if (stored == StoredContent::unreadable) {
      utils::print_error("Failed to compare an upload with object file: " + utils::quoted(object) + " - " +
                         error_text(errno));
      return placement;
    }
    if (stored == StoredContent::collision) {
      utils::print_error("Content hash collision: " + text + " is stored with different bytes; upload refused");
      placement.result = PlaceOutcome::collision;
      return placement;
    }
  }
  // A missing or damaged object file is (re)placed.
  if (::rename(upload.path().c_str(), object.c_str()) != 0) {
    utils::print_error("Error renaming temp file: " + utils::quoted(upload.path()) + " to " +
                       utils::quoted(object) + " - " + error_text(errno));
    return placement;
  }
  upload.placed = true;
  if (!sync_directory()) {
    utils::print_error("Failed to sync object store directory: " + utils::quoted(root));
    if (missing) {
      std::error_code ignored;
      fs::remove(object, ignored);
    }
    return placement;
  }
  InUse& use = slot.in_use[upload.hash()];
  ++use.placements;
  use.created = use.created || missing;
  placement.store = this;
  placement.result = PlaceOutcome::stored;
  return placement;
}

void Store::settle(std::uint64_t hash, bool kept) {
  HashSlot& slot = slot_for(hash);
  const std::lock_guard<std::mutex> lock(slot.mutex);
  const auto found = slot.in_use.find(hash);
  if (found == slot.in_use.end()) return;
  InUse& use = found->second;
  use.kept = use.kept || kept;
  if (--use.placements > 0) return;
  if (use.created && !use.kept) {
    std::error_code ignored;
    fs::remove(object_path(hash_text(hash)), ignored);
  }
  slot.in_use.erase(found);
}

// True once a sync of the directory that began after this call succeeded.
bool Store::sync_directory() {
  std::unique_lock<std::mutex> lock(sync_mutex);
  const std::uint64_t needed = syncs_started + 1;
  while (syncs_finished < needed) {
    if (sync_running) {
      sync_done.wait(lock);
      continue;
    }
    sync_running = true;
    const std::uint64_t generation = ++syncs_started;
    lock.unlock();
    FileDescriptor fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool ok = fd.valid() && ::fsync(fd.get()) == 0;
    lock.lock();
    sync_running = false;
    syncs_finished = generation;
    if (!ok) last_failed_sync = generation;
    sync_done.notify_all();
  }
  return last_failed_sync < needed;
}

}  // namespace crateward
