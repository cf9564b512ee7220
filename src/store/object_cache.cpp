/*
 * Keeps copies of objects as files named by their hash text in one folder, and evicts the least
 * recently used when room runs out. A new copy first reserves its room, is written under a
 * temporary name without the lock, is renamed into place, and then settle() turns the reservation
 * into an entry. open() hands out a descriptor only after the file matches what was recorded, or
 * after hashing it again. The mutex guards the entries, the order of use and the two byte counts,
 * `used` for placed copies and `reserved` for those under way.
 */
#include "store/object_cache.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/random.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

// A name with this prefix is not a number, so named_hash() refuses it and the next scan() deletes
// what an interrupted run left.
const char* const temporary_prefix = "fill-";
// A copy takes at least one block of the disk, so that many tiny copies
// cannot grow the bookkeeping beyond max_bytes / block.
constexpr std::uint64_t block = 4096;
// A second limit beside the bytes: make_room() evicts once this many entries, 1048576, are held.
constexpr std::size_t max_entries = std::size_t{1} << 20;
constexpr std::size_t hash_buffer_size = 256 * 1024;

// Rounds up to whole blocks: 0 and 1 are charged 4096, 5000 is charged 8192. Reserving and
// releasing must both go through this function with the same size, or the counts drift.
std::uint64_t charge_of(std::uint64_t size) { return std::max(block, (size + block - 1) / block * block); }

// The hash a copy's name says, or nothing when the name is no hash text.
std::optional<std::uint64_t> named_hash(const std::string& name) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // The value is turned back into text and compared, so each hash has one accepted spelling and no
  // copy can be known under two names.
  if (error != std::errc() || end != name.data() + name.size() || hash_text(value) != name) return std::nullopt;
  return value;
}

std::int64_t changed_ns(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// Copies all of `from` into `to` (kernel-side where it can).
bool copy_contents(int from, int to) {
  for (;;) {
    // Null offsets make the call use and advance the positions of both descriptors. The read and
    // write loop below can therefore carry on where this one stopped, without starting over.
    const ssize_t moved = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) break;
    if (moved == 0) return true;
  }
  // These errors say that the kernel cannot copy between these two files; any other is a real
  // failure.
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  std::vector<char> buffer(hash_buffer_size);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(got))) return false;
  }
}

}  // namespace

// ---- a fill ----

CacheFill::CacheFill(ObjectCache& cache, std::string hash_text, std::uint64_t size, fs::path temporary,
                     FileDescriptor fd)
    : cache(cache), name(std::move(hash_text)), size(size), temporary(std::move(temporary)), fd(std::move(fd)) {}

// A fill that was never committed takes its temporary file and its reservation away with it. The
// cache must outlive the fill, which refers to it.
CacheFill::~CacheFill() {
  if (done) return;
  ::unlink(temporary.c_str());
  cache.release(charge_of(size));
}

bool CacheFill::append(const char* data, std::size_t length) {
  if (failed) return false;
  // The length is tested first, so no byte beyond the reserved size reaches the disk. A failure is
  // final: later calls return false at once.
  if (written + length > size || !write_all(fd.get(), data, length) || !hasher.update(data, length)) {
    if (written + length <= size) {
      utils::print_error("Failed to write the cached copy " + utils::quoted(temporary) + ": " + std::strerror(errno));
    }
    failed = true;
    return false;
  }
  written += length;
  return true;
}

bool CacheFill::commit() {
  if (done) return false;
  // Set before anything can fail, so the destructor does nothing from here on and each path below
  // must itself release the reservation or settle it.
  done = true;
  const bool whole = !failed && written == size;
  // The hash was computed while the pieces were written, so the comparison needs no second read of
  // the file.
  const bool right = whole && named_hash(name) == hasher.digest();
  if (whole && !right) {
    utils::print_error("The copy of object " + name + " does not match its name; not cached");
  }
  // The rename puts the finished file in place in one step, replacing an older copy of the same
  // hash; readers of the old file keep their descriptors.
  if (!right || ::rename(temporary.c_str(), cache.place_of(name).c_str()) != 0) {
    if (right) utils::print_error("Failed to place the cached copy of " + name + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    cache.release(charge_of(size));
    return false;
  }
  cache.settle(name, charge_of(size), fd.get(), true);
  return true;
}

// ---- the cache ----

ObjectCache::ObjectCache(CacheSettings given) : settings(std::move(given)) { scan(); }

void ObjectCache::scan() {
  std::error_code error;
  fs::create_directories(settings.path, error);
  if (error) throw std::runtime_error("Cannot make the cache folder " + utils::quoted(settings.path) + ": " + error.message());
  struct Found {
    std::string name;
    struct stat status;
  };
  std::vector<Found> found;
  for (fs::directory_iterator it(settings.path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat status {};
    // lstat does not follow links, so a symbolic link is not a regular file here and is removed,
    // even when its name is a hash text.
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    if (S_ISREG(status.st_mode) && named_hash(name)) {
      found.push_back({name, status});
    } else if (!S_ISDIR(status.st_mode)) {
      ::unlink(it->path().c_str());  // a temporary file left by a former run
    }
  }
  if (error) throw std::runtime_error("Cannot read the cache folder " + utils::quoted(settings.path) + ": " + error.message());
  // The most recently changed are taken as the most recently used.
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return changed_ns(a.status) < changed_ns(b.status); });
  std::lock_guard lock(mutex);
  // The list runs from oldest to newest and each name goes to the front, which leaves the newest
  // there and the oldest at the back, where eviction starts. `checked` is not set, as nothing has
  // hashed these files yet.
  for (const Found& copy : found) {
    uses.push_front(copy.name);
    Entry entry;
    entry.size = static_cast<std::uint64_t>(copy.status.st_size);
    entry.inode = copy.status.st_ino;
    entry.changed_ns = changed_ns(copy.status);
    entry.use = uses.begin();
    entries[copy.name] = entry;
    used += charge_of(entry.size);
  }
  // Trims what was found when it exceeds the present limits, for example after max_bytes was
  // lowered.
  make_room(0);
}

// Call with the mutex held. With max_bytes 12288, two copies charged 4096 each and 8192 wanted,
// the sum is 16384, so one copy goes and 12288 fits. Reservations cannot be evicted, so the answer
// may be false even with no copies left.
bool ObjectCache::make_room(std::uint64_t wanted) {
  while (!uses.empty() && (used + reserved + wanted > settings.max_bytes || entries.size() >= max_entries)) {
    drop(uses.back());
  }
  return used + reserved + wanted <= settings.max_bytes;
}

// Call with the mutex held. `hash_text` may refer to the very element of `uses` that is erased
// here, so the path is built first and the entry is erased by iterator, not by name.
void ObjectCache::drop(const std::string& hash_text) {
  const auto entry = entries.find(hash_text);
  if (entry == entries.end()) return;
  ::unlink(place_of(hash_text).c_str());
  used -= charge_of(entry->second.size);
  uses.erase(entry->second.use);
  entries.erase(entry);
}

// Takes the lock itself, so the caller must not hold it. Size, inode and change time are read from
// the placed file because open() compares against them later.
void ObjectCache::settle(const std::string& hash_text, std::uint64_t charge, int fd, bool checked) {
  struct stat status {};
  const bool known = ::fstat(fd, &status) == 0;
  std::lock_guard lock(mutex);
  // The reservation ends under the same lock that adds to `used`, so no other thread sees this
  // room as free in between.
  reserved -= charge;
  // Two fills of one object may both finish. Only the records of the earlier copy go; drop() would
  // also delete the file that was just renamed into place.
  if (const auto old = entries.find(hash_text); old != entries.end()) {
    used -= charge_of(old->second.size);
    uses.erase(old->second.use);
    entries.erase(old);
  }
  if (!known) {
    ::unlink(place_of(hash_text).c_str());
    return;
  }
  uses.push_front(hash_text);
  Entry entry;
  entry.size = static_cast<std::uint64_t>(status.st_size);
  entry.inode = status.st_ino;
  entry.changed_ns = changed_ns(status);
  entry.checked = checked;
  entry.use = uses.begin();
  entries[hash_text] = entry;
  used += charge_of(entry.size);
}

void ObjectCache::release(std::uint64_t charge) {
  std::lock_guard lock(mutex);
  reserved -= charge;
}

fs::path ObjectCache::temporary_place() {
  return settings.path / (temporary_prefix + std::to_string(utils::random_u64()));
}

ObjectSource ObjectCache::open(const std::string& hash_text) {
  ObjectSource source;
  Entry known;
  {
    std::lock_guard lock(mutex);
    const auto entry = entries.find(hash_text);
    if (entry == entries.end()) return source;
    // splice moves the element without invalidating iterators, so the entry's `use` stays correct.
    uses.splice(uses.begin(), uses, entry->second.use);
    // A copy of the entry, so that opening and hashing the file need no lock.
    known = entry->second;
  }
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the call from waiting on a named
  // pipe, which S_ISREG then rules out.
  FileDescriptor fd(::open(place_of(hash_text).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  const bool opened = fd.valid() && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
  bool sound = opened && known.checked && static_cast<std::uint64_t>(status.st_size) == known.size &&
               status.st_ino == known.inode && changed_ns(status) == known.changed_ns;
  if (opened && !sound) {
    // Not checked since this process began, or touched since it was.
    std::vector<char> buffer(hash_buffer_size);
    int read_error = 0;
    sound = named_hash(hash_text) == hash_descriptor(fd.get(), buffer, read_error);
    if (sound) {
      std::lock_guard lock(mutex);
      // Looked up again because the copy may have been evicted during the hashing. The open
      // descriptor still serves it then, and no entry is brought back.
      if (const auto entry = entries.find(hash_text); entry != entries.end()) {
        used = used - charge_of(entry->second.size) + charge_of(static_cast<std::uint64_t>(status.st_size));
        entry->second.size = static_cast<std::uint64_t>(status.st_size);
        entry->second.inode = status.st_ino;
        entry->second.changed_ns = changed_ns(status);
        entry->second.checked = true;
      }
    } else {
      utils::print_error("The cached copy of object " + hash_text + " does not match its name; fetching it again");
    }
  }
  if (!sound) {
    std::lock_guard lock(mutex);
    const auto entry = entries.find(hash_text);
    // Another thread may have put a new copy in place meanwhile; a different inode shows that, and
    // the new copy is left alone.
    if (entry != entries.end() && entry->second.inode == known.inode) drop(hash_text);
    return source;
  }
  source.opened = Lookup::found;
  source.size = static_cast<std::uint64_t>(status.st_size);
  source.file = std::move(fd);
  return source;
}

// nullptr means the object is not cached: the name is no hash text, no room could be made, or the
// file could not be created. `size` must be exact, since commit() refuses a fill that is shorter.
std::unique_ptr<CacheFill> ObjectCache::fill(const std::string& hash_text, std::uint64_t size) {
  {
    std::lock_guard lock(mutex);
    if (!named_hash(hash_text) || !make_room(charge_of(size))) return nullptr;
    // Reserved under the same lock as make_room(), so two fills cannot both count on the same free
    // bytes.
    reserved += charge_of(size);
  }
  fs::path temporary = temporary_place();
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    utils::print_error("Failed to make a cached copy " + utils::quoted(temporary) + ": " + std::strerror(errno));
    release(charge_of(size));
    return nullptr;
  }
  return std::unique_ptr<CacheFill>(new CacheFill(*this, hash_text, size, std::move(temporary), std::move(fd)));
}

void ObjectCache::add_file(const std::string& hash_text, const fs::path& file, std::uint64_t size) {
  {
    std::lock_guard lock(mutex);
    if (!named_hash(hash_text) || !make_room(charge_of(size))) return;
    reserved += charge_of(size);
  }
  const fs::path temporary = temporary_place();
  // A hard link costs no copying, but works only within one file system; otherwise the contents
  // are copied.
  bool placed = ::link(file.c_str(), temporary.c_str()) == 0;
  if (!placed) {
    const FileDescriptor from(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor to(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    placed = from.valid() && to.valid() && copy_contents(from.get(), to.get());
  }
  placed = placed && ::rename(temporary.c_str(), place_of(hash_text).c_str()) == 0;
  const FileDescriptor copy(placed ? ::open(place_of(hash_text).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1);
  if (!copy.valid()) {
    utils::print_error("Failed to cache a copy of object " + hash_text + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
    release(charge_of(size));
    return;
  }
  // Marked as checked without hashing, so `file` must hold the object that `hash_text` names. When
  // the copy is a link, a later write to the file changes its time too, and open() then hashes it
  // again.
  settle(hash_text, charge_of(size), copy.get(), true);
}

std::uint64_t ObjectCache::used_bytes() const {
  std::lock_guard lock(mutex);
  // Counts placed copies in whole blocks; reservations of fills under way are not included.
  return used;
}

}  // namespace crateward
