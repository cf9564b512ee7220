/*
 * Examines a store directory and its SQLite index, reports what disagrees, and can move bad
 * entries aside. check_store drives it: it reads the index rows, lists and classifies the
 * directory entries, hashes each object file against its own name, then compares rows and objects
 * in both directions. One Findings value is filled by these steps in turn, and repair and the
 * summary work from it, so they must come after the checks. The map of sound objects made while
 * hashing decides which rows name good content and which objects no row names. The store's lock is
 * taken only for a repair, so a plain check can run beside a live service and has to tolerate
 * entries that vanish.
 */
#include "store_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_descriptor.h"
#include "hash.h"
#include "store.h"
#include "string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const index_file_name = "index.db";
const char* const lock_file_name = Store::lock_file_name;
const char* const damaged_folder_name = "damaged";
// Shared with Store, which names uploads by this prefix, so that classify recognises the files it
// creates.
const char* const upload_file_prefix = Store::upload_prefix;
const char* const wal_suffix = "-wal";
const char* const select_rows = "SELECT label_tag, hash, metadata FROM objects;";
// The largest 64-bit unsigned value, 20 digits long; is_hash_text uses both its length and its
// digits as the upper bound.
const char* const max_hash_text = "18446744073709551615";
// Files of the index and the lock, which live beside the objects, and the
// folder of a file system's root.
const std::set<std::string> store_file_names = {
    index_file_name, std::string(index_file_name) + wal_suffix, std::string(index_file_name) + "-shm",
    std::string(index_file_name) + "-journal", lock_file_name, "lost+found"};

constexpr int busy_timeout_ms = 10000;
constexpr off_t wal_version_offset = 18;
// One buffer of this size is allocated by check_objects and reused for every file.
constexpr std::size_t read_buffer_size = 1024 * 1024;
constexpr auto progress_interval = std::chrono::milliseconds(250);
// Bounds the search for a free name in move_to_damaged: the plain name, then the suffixes .1 to
// .999.
constexpr int damaged_name_attempts = 1000;

// A read-only connection to the index, closed when it goes out of scope.
class IndexConnection {
 public:
  // sqlite3_close refuses while a statement is still open, so a RowQuery must be declared after
  // its connection and thus be destroyed before it. A null handle is accepted.
  ~IndexConnection() { sqlite3_close(db); }
  IndexConnection() = default;
  IndexConnection(const IndexConnection&) = delete;
  IndexConnection& operator=(const IndexConnection&) = delete;

  // Returned by reference so that sqlite3_open_v2 can fill it in. SQLite may hand back a handle
  // even when opening fails; it lands here too, gives the error message and is still closed.
  sqlite3*& handle() { return db; }

 private:
  sqlite3* db = nullptr;
};

// A prepared statement, finalized when it goes out of scope.
class RowQuery {
 public:
  RowQuery(sqlite3* db, const char* sql) {
    // A failed prepare leaves the query false in a boolean test; the caller must check that before
    // step() and fetch the reason from the connection.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) stmt = nullptr;
  }
  ~RowQuery() { sqlite3_finalize(stmt); }
  RowQuery(const RowQuery&) = delete;
  RowQuery& operator=(const RowQuery&) = delete;

  explicit operator bool() const { return stmt != nullptr; }
  int step() { return sqlite3_step(stmt); }
  // A NULL column reads as the empty text; bytes after a NUL are kept.
  std::string text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    // The byte count is asked for after the text, because fetching the text may convert the value
    // and change its length.
    const int size = sqlite3_column_bytes(stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
                : std::string();
  }

 private:
  sqlite3_stmt* stmt = nullptr;
};

std::string errno_text(int error) { return std::strerror(error); }


std::string count_text(std::uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Progress of the hashing on standard error, one line rewritten in place.
class Progress {
 public:
  // Showing the line from the constructor works because started has its initial value by then;
  // members are initialised before the body runs.
  Progress(bool enabled, std::uint64_t total) : enabled(enabled), total(total) { show(); }
  ~Progress() {
    // Returns to the line's start and erases it, so that later output does not begin behind a
    // stale progress line.
    if (enabled) std::cerr << "\r\033[K" << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add(std::uint64_t bytes) {
    done += bytes;
    // Limits redrawing to one per interval, however many blocks are read. When disabled, show()
    // returns before it sets last_shown, so nothing is ever drawn.
    if (std::chrono::steady_clock::now() - last_shown >= progress_interval) show();
  }

 private:
  void show() {
    if (!enabled) return;
    last_shown = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(last_shown - started).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = "\rHashed " + size_text(done) + " of " + size_text(total);
    if (rate > 0) {
      // The estimate is the remaining bytes over the average rate since the start: with 1000 of
      // 3000 bytes done in 2 seconds the rate is 500 and 4 s are left. The total comes from sizes
      // taken at listing, so a file that grew can push done past it; std::min then gives 0 instead
      // of letting the unsigned subtraction wrap.
      const auto left = static_cast<std::uint64_t>(static_cast<double>(total - std::min(done, total)) / rate);
      line += ", " + size_text(static_cast<std::uint64_t>(rate)) + "/s, " + std::to_string(left) + " s left";
    }
    // Erasing to the end of the line removes the tail of a longer line drawn before.
    std::cerr << line << "\033[K" << std::flush;
  }

  bool enabled;
  std::uint64_t total;
  std::uint64_t done = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_shown;
};

// A repair run by root must not leave files that the store's owner (the
// service's user) cannot open: what it creates goes to that owner.
void give_to_store_owner(const fs::path& path, const fs::path& store) {
  struct stat owner {};
  // Only root can hand files to another user, so for other callers this does nothing. It also does
  // nothing when the store's owner cannot be read.
  if (::geteuid() != 0 || ::stat(store.c_str(), &owner) != 0) return;
  // lchown changes the entry itself; if the path is a symbolic link, its target keeps its owner.
  if (::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
    utils::print_error("Cannot give " + utils::quoted(path) + " to the store's owner: " + errno_text(errno));
  }
}

// The store's lock, held while the descriptor is open.
class StoreLock {
 public:
  // Opens the lock file without locking it; take() does the locking and reports a failed open.
  explicit StoreLock(const fs::path& store)
      : fd(::open((store / lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd.valid()) give_to_store_owner(store / lock_file_name, store);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // False with one line on standard error when the lock cannot be had.
  bool take(const fs::path& store) {
    const fs::path path = store / lock_file_name;
    if (!fd.valid()) {
      utils::print_error("Cannot open the store's lock " + utils::quoted(path) + ": " + errno_text(errno));
      return false;
    }
    // LOCK_NB makes the call return at once with EWOULDBLOCK when another process holds the lock,
    // so a repair is refused rather than left waiting for a service to stop.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) {
      utils::print_error("The store is in use: another process (the service?) holds " +
                         utils::quoted(path) + "; stop it before --repair");
    } else {
      utils::print_error("Cannot lock " + utils::quoted(path) + ": " + errno_text(errno));
    }
    return false;
  }

 private:
  FileDescriptor fd;
};

// What one entry of the store directory is.
enum class EntryKind { object, not_object_file, misnamed, leftover, store_file, damaged_folder };

// The size is the one lstat gave at listing time; the totals and the progress line use it, not the
// number of bytes hashed later.
struct StoreEntry {
  std::string name;
  EntryKind kind;
  std::uint64_t size = 0;
};

// The order of the tests matters, since names with a meaning of their own must be caught before
// the hash text test would call them misnamed. A name counts only with the right file type: a
// regular file called "damaged" or a directory called "temp_5" ends up misnamed. "123" is an
// object when it is a regular file and not_object_file when it is a directory or a link.
EntryKind classify(const std::string& name, const struct stat& status) {
  if (store_file_names.count(name) > 0) return EntryKind::store_file;
  if (name == damaged_folder_name && S_ISDIR(status.st_mode)) return EntryKind::damaged_folder;
  if (name.rfind(upload_file_prefix, 0) == 0 && S_ISREG(status.st_mode)) return EntryKind::leftover;
  if (!is_hash_text(name)) return EntryKind::misnamed;
  return S_ISREG(status.st_mode) ? EntryKind::object : EntryKind::not_object_file;
}

// The store's entries in name order. An entry that vanishes while it is
// listed (an upload finishing beside a running service) is left out.
bool list_store(const fs::path& store, std::vector<StoreEntry>& entries) {
  std::error_code error;
  fs::directory_iterator walk(store, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    struct stat status {};
    // lstat does not follow links, so a symbolic link named by a hash is classified as a link even
    // when it points to a regular file.
    if (::lstat(walk->path().c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      utils::print_error("Cannot read " + utils::quoted(walk->path()) + ": " + errno_text(errno));
      return false;
    }
    entries.push_back({name, classify(name, status), static_cast<std::uint64_t>(status.st_size)});
  }
  // Reached both when the directory could not be opened and when a step of the walk failed, since
  // either ends the loop. A partial list is refused because rows would then seem to name missing
  // objects.
  if (error) {
    utils::print_error("Cannot list the store " + utils::quoted(store) + ": " + error.message());
    return false;
  }
  // directory_iterator gives no particular order; sorting makes the reports come out the same from
  // run to run.
  std::sort(entries.begin(), entries.end(),
            [](const StoreEntry& a, const StoreEntry& b) { return a.name < b.name; });
  return true;
}

// Damaged means that all bytes were read and hash to something else; unreadable means that no
// verdict was reached. Repair moves only damaged objects, so a read error does not displace a file
// that may be intact. Vanished objects are not counted at all.
enum class ObjectState { sound, damaged, unreadable, vanished };

struct HashedObject {
  ObjectState state = ObjectState::sound;
  std::string actual_hash;  // for damaged objects
  std::string error;        // for unreadable ones
};

HashedObject hash_object(const fs::path& path, const std::string& name, Progress& progress,
                         std::vector<char>& buffer) {
  HashedObject result;
  // O_NOFOLLOW makes the open fail if the entry has been replaced by a symbolic link since it was
  // listed; the object is then unreadable.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    result.state = errno == ENOENT ? ObjectState::vanished : ObjectState::unreadable;
    result.error = errno_text(errno);
    return result;
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  StreamHasher hasher;
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.state = ObjectState::unreadable;
      result.error = errno_text(errno);
      return result;
    }
    if (got == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
    progress.add(static_cast<std::uint64_t>(got));
  }
  const std::uint64_t digest = hasher.digest();
  // A digest of 0 stands for a failed hash, so it is tested before the comparison with the name;
  // otherwise the failure would be taken for damage and repair would move the file.
  if (digest == 0) {
    result.state = ObjectState::unreadable;
    result.error = "the hash could not be computed";
  } else if (hash_text(digest) != name) {
    result.state = ObjectState::damaged;
    result.actual_hash = hash_text(digest);
  }
  return result;
}

// Everything the check found, with the totals the summary prints.
struct Findings {
  // The file problems are kept as names because repair needs them, while row problems are only
  // counted, since repair does not touch rows.
  std::uint64_t objects = 0, object_bytes = 0, rows = 0;
  std::vector<std::string> damaged, unreadable, not_object_files, misnamed;
  std::vector<StoreEntry> leftovers, unreferenced;
  std::uint64_t rows_missing = 0, rows_damaged = 0, rows_bad_hash = 0, bad_metadata = 0;
  std::uint64_t damaged_folder_files = 0;
  // Tells remaining_problems and print_summary whether to report what was found or what a repair
  // left over.
  bool repaired = false;
  std::uint64_t moved = 0, move_failures = 0, removed = 0;
};

std::uint64_t total_size(const std::vector<StoreEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  return total;
}

// A folder that does not exist sets the error and counts as 0, which is the usual case when
// nothing was ever moved aside.
std::uint64_t count_files(const fs::path& folder) {
  std::uint64_t count = 0;
  std::error_code error;
  for (fs::directory_iterator walk(folder, error); !error && walk != fs::directory_iterator();
       walk.increment(error)) {
    ++count;
  }
  return count;
}

// Hashes every object file; fills in the object findings and the sound
// objects by name. The findings are printed once the progress line is gone.
void check_objects(const fs::path& store, const std::vector<StoreEntry>& entries, bool show_progress,
                   Findings& found, std::map<std::string, std::uint64_t>& sound) {
  // The total is added up before hashing starts so that the progress line can show a share and an
  // estimate from its first draw.
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::object) total += entry.size;
  }
  std::vector<std::string> lines;
  {
    Progress progress(show_progress, total);
    std::vector<char> buffer(read_buffer_size);
    for (const auto& entry : entries) {
      if (entry.kind != EntryKind::object) continue;
      const HashedObject object = hash_object(store / entry.name, entry.name, progress, buffer);
      if (object.state == ObjectState::vanished) continue;
      ++found.objects;
      found.object_bytes += entry.size;
      if (object.state == ObjectState::sound) sound[entry.name] = entry.size;
      if (object.state == ObjectState::damaged) {
        found.damaged.push_back(entry.name);
        lines.push_back("Damaged object " + entry.name + " (" + size_text(entry.size) + "): its bytes hash to " +
                        object.actual_hash);
      }
      if (object.state == ObjectState::unreadable) {
        found.unreadable.push_back(entry.name);
        lines.push_back("Unreadable object " + entry.name + ": " + object.error);
      }
    }
  }
  for (const auto& line : lines) std::cout << line << "\n";
}

void report_entries(const std::vector<StoreEntry>& entries, Findings& found) {
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::not_object_file) {
      found.not_object_files.push_back(entry.name);
      std::cout << "Not an object file (named by a hash, but not a regular file): " << entry.name << "\n";
    } else if (entry.kind == EntryKind::misnamed) {
      found.misnamed.push_back(entry.name);
      std::cout << "Not named by hash text: " << utils::quoted(entry.name) << "\n";
    } else if (entry.kind == EntryKind::leftover) {
      found.leftovers.push_back(entry);
      std::cout << "Leftover upload file: " << utils::quoted(entry.name) << " (" << size_text(entry.size)
                << ")\n";
    }
  }
}

// A row can add two problems, one for its hash and one for its metadata, as the two are tested
// independently. The hash tests stop at the first that applies: not hash text, no such entry, an
// entry that is not sound.
void check_rows(const std::vector<IndexRow>& rows, const std::vector<StoreEntry>& entries,
                const std::map<std::string, std::uint64_t>& sound, Findings& found) {
  std::set<std::string> present;
  for (const auto& entry : entries) {
    // Entries that are named by a hash but are not regular files count as present, so their rows
    // are reported as damaged and not as missing.
    if (entry.kind == EntryKind::object || entry.kind == EntryKind::not_object_file) present.insert(entry.name);
  }
  found.rows = rows.size();
  for (const auto& row : rows) {
    const std::string key = utils::quoted(row.label_tag);
    if (!is_hash_text(row.hash)) {
      ++found.rows_bad_hash;
      std::cout << "Row " << key << " holds a hash that is not hash text: " << utils::quoted(row.hash) << "\n";
    } else if (present.count(row.hash) == 0) {
      ++found.rows_missing;
      // Repeated rows for one hash are reported one by one, so a single lost object may account
      // for several problems.
      std::cout << "Row " << key << " names a missing object: " << row.hash << "\n";
    } else if (sound.count(row.hash) == 0) {
      ++found.rows_damaged;
      std::cout << "Row " << key << " names a damaged object: " << row.hash << "\n";
    }
    try {
      const nlohmann::json document = nlohmann::json::parse(row.metadata);
      // Valid JSON of another type, such as an array or a number, is thrown into the handler below
      // so that it is counted just like a parse error.
      if (!document.is_object()) throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
      ++found.bad_metadata;
      std::cout << "Row " << key << " holds metadata that does not parse: " << e.what() << "\n";
    }
  }
}

// Walks only the sound objects, as damaged and unreadable ones have been reported already. An
// unreferenced object is information: it is neither counted as a problem nor touched by repair.
void list_unreferenced(const std::vector<IndexRow>& rows, const std::map<std::string, std::uint64_t>& sound,
                       Findings& found) {
  std::set<std::string> named;
  for (const auto& row : rows) named.insert(row.hash);
  for (const auto& [name, size] : sound) {
    if (named.count(name) > 0) continue;
    found.unreferenced.push_back({name, EntryKind::object, size});
    std::cout << "No key names object " << name << " (" << size_text(size) << ")\n";
  }
}

bool sync_directory(const fs::path& directory) {
  // A directory has to be opened before fsync can make changes to its entries durable.
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// Moves one store entry into the damaged folder under a name that is free
// there, so nothing kept earlier is replaced.
bool move_to_damaged(const fs::path& store, const std::string& name) {
  const fs::path folder = store / damaged_folder_name;
  for (int attempt = 0; attempt < damaged_name_attempts; ++attempt) {
    // If "123" is already taken in the folder, the next tries are "123.1", "123.2" and so on.
    const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
    // RENAME_NOREPLACE makes the test for a free name and the move one atomic step; a separate
    // existence check would leave a gap in which a file could appear and be overwritten.
    if (::renameat2(AT_FDCWD, (store / name).c_str(), AT_FDCWD, (folder / target).c_str(),
                    RENAME_NOREPLACE) == 0) {
      std::cout << "Moved " << utils::quoted(name) << " to " << damaged_folder_name << "/" << target << "\n";
      return true;
    }
    // Only a taken name is worth another try. Any other error would recur, and leaving the loop at
    // once keeps errno for the message.
    if (errno != EEXIST) break;
  }
  utils::print_error("Cannot move " + utils::quoted(store / name) + " into " + utils::quoted(folder) + ": " +
                     errno_text(errno));
  return false;
}

bool remove_leftover(const fs::path& store, const std::string& name) {
  // A file that is already gone counts as removed, since the wanted state is reached.
  if (::unlink((store / name).c_str()) == 0 || errno == ENOENT) {
    std::cout << "Removed leftover upload file " << utils::quoted(name) << "\n";
    return true;
  }
  utils::print_error("Cannot remove " + utils::quoted(store / name) + ": " + errno_text(errno));
  return false;
}

bool make_damaged_folder(const fs::path& store) {
  const fs::path folder = store / damaged_folder_name;
  if (::mkdir(folder.c_str(), 0755) == 0) {
    give_to_store_owner(folder, store);
    return true;
  }
  // Saved because the status call below may overwrite errno.
  const int error = errno;
  std::error_code status_error;
  // An existing folder is reused. symlink_status does not follow links, so a link to a directory
  // is not accepted, and anything but a real directory is reported as ENOTDIR, which says more
  // than "File exists".
  if (error == EEXIST && fs::is_directory(fs::symlink_status(folder, status_error))) return true;
  utils::print_error("Cannot create " + utils::quoted(folder) + ": " + errno_text(error == EEXIST ? ENOTDIR : error));
  return false;
}

// Moves what must not be served out of the way and removes the leftovers.
// Rows are never edited: a row naming a moved object names a missing one
// until the right bytes are uploaded again.
void repair(const fs::path& store, Findings& found) {
  std::vector<std::string> to_move = found.damaged;
  to_move.insert(to_move.end(), found.not_object_files.begin(), found.not_object_files.end());
  to_move.insert(to_move.end(), found.misnamed.begin(), found.misnamed.end());
  if (!to_move.empty()) {
    if (!make_damaged_folder(store)) {
      // Without the folder no entry can be moved, so each one counts as a failure and stays a
      // problem in the summary.
      found.move_failures += to_move.size();
    } else {
      // The conditional picks which of the two counters is incremented, so moved and move_failures
      // together come to the number of entries in to_move.
      for (const auto& name : to_move) ++(move_to_damaged(store, name) ? found.moved : found.move_failures);
      sync_directory(store / damaged_folder_name);
    }
  }
  // A leftover that cannot be removed stays what it was: information.
  for (const auto& leftover : found.leftovers) found.removed += remove_leftover(store, leftover.name) ? 1 : 0;
  // A move changes two directories: the damaged folder was synced above, and the store, which lost
  // the entries, is synced here along with the removals.
  if (!to_move.empty() || !found.leftovers.empty()) sync_directory(store);
  found.repaired = true;
}

std::uint64_t file_problems(const Findings& found) {
  return found.damaged.size() + found.not_object_files.size() + found.misnamed.size();
}

// After a repair the file problems are replaced by the moves that failed, while row problems and
// unreadable objects still stand. With two damaged objects, one of them named by a row, the count
// is 3 before repair and 1 after both are moved.
std::uint64_t remaining_problems(const Findings& found) {
  const std::uint64_t row_problems = found.rows_missing + found.rows_damaged + found.rows_bad_hash + found.bad_metadata;
  const std::uint64_t files = found.repaired ? found.move_failures : file_problems(found);
  return row_problems + found.unreadable.size() + files;
}

void print_summary(const Findings& found) {
  std::cout << "\nChecked " << count_text(found.objects, "object file", "object files") << " ("
            << size_text(found.object_bytes) << ") and " << count_text(found.rows, "index row", "index rows")
            << ".\n";
  std::cout << "Object files: " << found.damaged.size() << " damaged, " << found.unreadable.size()
            << " unreadable, " << found.not_object_files.size() << " not regular files, "
            << found.misnamed.size() << " not named by hash text.\n";
  std::cout << "Index rows: " << found.rows_missing << " naming a missing object, " << found.rows_damaged
            << " naming a damaged object, " << found.rows_bad_hash << " with a bad hash, " << found.bad_metadata
            << " with metadata that does not parse.\n";
  std::cout << "Leftover upload files: " << found.leftovers.size() << " (" << size_text(total_size(found.leftovers))
            << ").\n";
  std::cout << "Objects no key names: " << found.unreferenced.size() << " ("
            << size_text(total_size(found.unreferenced)) << "), still reachable by their hash.\n";
  if (found.damaged_folder_files > 0) {
    std::cout << "Kept in " << damaged_folder_name << "/: "
              << count_text(found.damaged_folder_files, "file", "files") << ".\n";
  }
  const std::uint64_t problems = remaining_problems(found);
  if (found.repaired) {
    std::cout << "Repaired: " << found.moved << " moved to " << damaged_folder_name << "/, " << found.removed
              << " leftover upload files removed.\n";
  }
  if (problems == 0) {
    std::cout << "The store is sound.\n";
  } else {
    std::cout << count_text(problems, "problem", "problems") << (found.repaired ? " remain" : " found")
              << ".\n";
  }
  std::cout << std::flush;
}

bool is_store_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The index's journal mode as its header records it: byte 18 is 2 for WAL.
bool header_says_wal(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char version = 0;
  // A file that cannot be opened or is too short gives false, and the index is then opened as an
  // ordinary one.
  return file.valid() && ::pread(file.get(), &version, 1, wal_version_offset) == 1 && version == 2;
}

// Every byte outside the unreserved characters and "/" percent-encoded.
std::string uri_path(const std::string& path) {
  // Needed because characters such as "?", "#" and "%" have a meaning in a URI and would cut the
  // path short or change it: "/srv/my store" becomes "/srv/my%20store". The loop variable is
  // unsigned since std::isalnum is undefined for negative values.
  std::string encoded;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating NUL.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

// The URI the index is opened by. A reader of a WAL index needs the files
// beside it; when no process has the index open they are missing, and a
// read-only connection would create them and leave them behind. Then
// nothing writes the index, and it is read as an unchanging file instead.
std::string connection_name(const fs::path& path) {
  fs::path wal = path;
  // Appends to the file name itself, giving "index.db-wal"; the / operator would add a path
  // component instead.
  wal += wal_suffix;
  std::error_code error;
  // All three conditions must hold. If the test for the WAL file fails with an error, its absence
  // is not proven, and reading the index as immutable could miss rows still in the WAL.
  const bool unchanging = header_says_wal(path) && !fs::exists(wal, error) && !error;
  return "file:" + uri_path(path.string()) + "?mode=ro" + (unchanging ? "&immutable=1" : "");
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Stops at the last unit, so larger values stay in PiB. 1536 bytes give "1.5 KiB", and 1048576
  // bytes pass through the loop once to give "1.0 MiB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// Accepts exactly the decimal spelling of a 64-bit value without leading zeros, so each value has
// one possible file name: "0" and "70" pass, "" and "070" do not.
bool is_hash_text(const std::string& name) {
  const std::string max = max_hash_text;
  if (name.empty() || name.size() > max.size()) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  // Text of equal length compares in the same order as the numbers, so no conversion that could
  // overflow is needed: a 20-digit name ending in 1616 instead of 1615 is refused.
  return name.size() < max.size() || name <= max;
}

bool read_index_rows(const fs::path& path, std::vector<IndexRow>& rows, std::string& error) {
  std::error_code status_error;
  // Tested first to give a plain message; a read-only open would not create the file but would
  // fail less clearly.
  if (!fs::exists(path, status_error)) {
    error = "no index file";
    return false;
  }
  IndexConnection connection;
  const std::string name = connection_name(fs::absolute(path, status_error));
  if (sqlite3_open_v2(name.c_str(), &connection.handle(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
      SQLITE_OK) {
    error = connection.handle() ? sqlite3_errmsg(connection.handle()) : "out of memory";
    return false;
  }
  // Lets a query wait up to this long for a lock held by a running service instead of failing at
  // once.
  sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
  RowQuery query(connection.handle(), select_rows);
  if (!query) {
    error = sqlite3_errmsg(connection.handle());
    return false;
  }
  rows.clear();
  int rc = SQLITE_ROW;
  while ((rc = query.step()) == SQLITE_ROW) rows.push_back({query.text(0), query.text(1), query.text(2)});
  // The loop also ends on an error, and only SQLITE_DONE proves that every row was read. On
  // failure rows may hold a part of the index and must not be used.
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(connection.handle());
    return false;
  }
  return true;
}

CheckResult check_store(const CheckOptions& options) {
  CheckResult result;
  const fs::path& store = options.store;
  if (!is_store_directory(store)) {
    utils::print_error("The store is not a directory: " + utils::quoted(store));
    return result;
  }
  // Declared at function level so that the lock is held until check_store returns, covering both
  // the findings and the repair based on them.
  std::optional<StoreLock> lock;
  if (options.repair) {
    // The lock comes before the index and the directory are read, so that no service holding the
    // same lock can change them between the check and the moves.
    lock.emplace(store);
    if (!lock->take(store)) return result;
  }
  // The rows are read before the files are listed: the service places an
  // object before its row names it, so every row read has its file listed.
  std::vector<IndexRow> rows;
  std::string error;
  if (!read_index_rows(store / index_file_name, rows, error)) {
    utils::print_error("Cannot read the index " + utils::quoted(store / index_file_name) + ": " + error);
    return result;
  }
  std::vector<StoreEntry> entries;
  if (!list_store(store, entries)) return result;

  std::cout << "Checking the store " << utils::quoted(store) << "\n" << std::flush;
  Findings found;
  std::map<std::string, std::uint64_t> sound;
  check_objects(store, entries, options.show_progress, found, sound);
  report_entries(entries, found);
  check_rows(rows, entries, sound, found);
  list_unreferenced(rows, sound, found);
  if (options.repair) repair(store, found);
  // Counted after the repair, so entries moved just now are included.
  found.damaged_folder_files = count_files(store / damaged_folder_name);
  print_summary(found);

  // Set only at the end: each early return above leaves the result as not run, which keeps a check
  // that could not be done apart from one that found no problems.
  result.ran = true;
  result.problems = remaining_problems(found);
  return result;
}

// The status is 0 for no problems, 1 when problems remain and 2 when the check could not run, so a
// script can tell a bad store from a failed check.
int exit_status(const CheckResult& result) {
  if (!result.ran) return 2;
  return result.problems == 0 ? 0 : 1;
}

}  // namespace crateward
