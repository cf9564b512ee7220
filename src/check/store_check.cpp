#include "check/store_check.h"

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

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "check/report.h"
#include "index/database.h"
#include "index/index_reader.h"
#include "store/store.h"
#include "util/file_descriptor.h"
#include "util/hash.h"
#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

const char* const lock_file_name = Store::lock_file_name;
const char* const damaged_folder_name = "damaged";
const char* const upload_file_prefix = Store::upload_prefix;
const char* const wal_suffix = "-wal";
const char* const max_hash_text = "18446744073709551615";
// Files of the index and the lock, which live beside the objects, and the
// folder of a file system's root.
const std::set<std::string> store_file_names = {
    index_file_name, std::string(index_file_name) + wal_suffix, std::string(index_file_name) + "-shm",
    std::string(index_file_name) + "-journal", lock_file_name, "lost+found"};

constexpr std::size_t read_buffer_size = 1024 * 1024;
constexpr auto progress_interval = std::chrono::milliseconds(250);
constexpr int damaged_name_attempts = 1000;


std::string count_text(std::uint64_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Progress of the hashing on standard error, one line rewritten in place.
class Progress {
 public:
  Progress(bool enabled, std::uint64_t total) : enabled(enabled), total(total) { show(); }
  ~Progress() {
    if (enabled) std::cerr << "\r\033[K" << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add(std::uint64_t bytes) {
    done += bytes;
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
      const auto left = static_cast<std::uint64_t>(static_cast<double>(total - std::min(done, total)) / rate);
      line += ", " + size_text(static_cast<std::uint64_t>(rate)) + "/s, " + std::to_string(left) + " s left";
    }
    std::cerr << line << "\033[K" << std::flush;
  }

  bool enabled;
  std::uint64_t total;
  std::uint64_t done = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_shown;
};

// A name of the store that is (or became) a link, or a folder swapped while
// the check runs: the check stops at once, changing nothing more.
void print_stop(const std::string& why) { utils::print_error(why + "; the check stopped, nothing more was changed"); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the store's lock, or prints one line saying why it cannot be had.
bool take_lock(int store, const fs::path& path, StoreLock& lock) {
  const fs::path lock_path = path / Store::lock_file_name;
  lock = lock_store(store);
  switch (lock.result) {
    case StoreLock::Result::locked:
      return true;
    case StoreLock::Result::link:
      print_stop("The store's lock " + utils::quoted(lock_path) + " is a symbolic link");
      break;
    case StoreLock::Result::open_failed:
      utils::print_error("Cannot open the store's lock " + utils::quoted(lock_path) + ": " + std::strerror(lock.error));
      break;
    case StoreLock::Result::not_regular:
      print_stop("The store's lock " + utils::quoted(lock_path) + " is not a regular file");
      break;
    case StoreLock::Result::in_use:
      utils::print_error("The store is in use: another process (the service?) holds " + utils::quoted(lock_path) +
                         "; stop it before --repair");
      break;
    case StoreLock::Result::lock_failed:
      utils::print_error("Cannot lock " + utils::quoted(lock_path) + ": " + std::strerror(lock.error));
      break;
  }
  return false;
}

// The store folder, opened once: every name in it is reached below this
// descriptor, so a link or a folder swapped for one cannot redirect the
// check elsewhere. The path serves for messages and to notice a swap.
struct StoreFolder {
  fs::path path;
  FileDescriptor fd;
  struct stat identity {};
};

// The path without trailing slashes, which would make the kernel follow a
// link in its last name.
fs::path without_trailing_slash(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool open_store(const fs::path& path, StoreFolder& store) {
  store.path = without_trailing_slash(path);
  store.fd = open_folder(AT_FDCWD, store.path.c_str());
  if (!store.fd.valid() && errno == ELOOP) {
    utils::print_error("The store is a symbolic link: " + utils::quoted(store.path) + "; name the folder itself");
    return false;
  }
  if (!store.fd.valid() || ::fstat(store.fd.get(), &store.identity) != 0) {
    utils::print_error("The store is not a directory: " + utils::quoted(path));
    return false;
  }
  return true;
}

// Root checks a store that another user owns as that user, with that user's
// group and no supplementary groups, as tools that clean user-owned trees
// do: whatever the owner plants in the store, the check can then do nothing
// the owner could not, and the files it creates are the owner's. Setting the
// user id as root sets the real, effective and saved ids, so root cannot be
// regained; that is verified. A store that root owns is checked as root.
bool become_store_owner(const StoreFolder& store) {
  const uid_t uid = store.identity.st_uid;
  const gid_t gid = store.identity.st_gid;
  if (::geteuid() != 0 || uid == 0) return true;
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    utils::print_error("Cannot switch to the store's owner (user " + std::to_string(uid) + ", group " +
                       std::to_string(gid) + "): " + std::strerror(errno));
    return false;
  }
  uid_t real = 0, effective = 0, saved = 0;
  gid_t real_group = 0, effective_group = 0, saved_group = 0;
  const bool switched = ::getresuid(&real, &effective, &saved) == 0 && real == uid && effective == uid &&
                        saved == uid && ::getresgid(&real_group, &effective_group, &saved_group) == 0 &&
                        real_group == gid && effective_group == gid && saved_group == gid &&
                        ::getgroups(0, nullptr) == 0;
  if (!switched || ::setuid(0) == 0 || ::seteuid(0) == 0) {
    utils::print_error("The switch to the store's owner (user " + std::to_string(uid) + ") did not hold");
    return false;
  }
  report_line("Checking as the store's owner: user ", uid, ", group ", gid);
  return true;
}

// What one entry of the store directory is.
enum class EntryKind { object, not_object_file, misnamed, leftover, store_file, damaged_folder };

struct StoreEntry {
  std::string name;
  EntryKind kind;
  std::uint64_t size = 0;
};

EntryKind classify(const std::string& name, const struct stat& status) {
  if (store_file_names.count(name) > 0) return EntryKind::store_file;
  if (name == damaged_folder_name && S_ISDIR(status.st_mode)) return EntryKind::damaged_folder;
  if (name.rfind(upload_file_prefix, 0) == 0 && S_ISREG(status.st_mode)) return EntryKind::leftover;
  if (!is_hash_text(name)) return EntryKind::misnamed;
  return S_ISREG(status.st_mode) ? EntryKind::object : EntryKind::not_object_file;
}

// The names in a folder, read through a descriptor of its own; false with
// errno set when it cannot be read.
bool folder_names(int folder, std::vector<std::string>& names) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (listing == nullptr) {
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(listing);
  errno = 0;
  while (const struct dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  errno = error;
  return error == 0;
}

// The store's entries in name order. An entry that vanishes while it is
// listed (an upload finishing beside a running service) is left out.
bool list_store(const StoreFolder& store, std::vector<StoreEntry>& entries) {
  std::vector<std::string> names;
  if (!folder_names(store.fd.get(), names)) {
    utils::print_error("Cannot list the store " + utils::quoted(store.path) + ": " + std::strerror(errno));
    return false;
  }
  for (const std::string& name : names) {
    struct stat status {};
    if (::fstatat(store.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      utils::print_error("Cannot read " + utils::quoted(store.path / name) + ": " + std::strerror(errno));
      return false;
    }
    entries.push_back({name, classify(name, status), static_cast<std::uint64_t>(status.st_size)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const StoreEntry& a, const StoreEntry& b) { return a.name < b.name; });
  return true;
}

// `swapped`: the regular file listed is now a link or something else.
enum class ObjectState { sound, damaged, unreadable, vanished, swapped };

struct HashedObject {
  ObjectState state = ObjectState::sound;
  std::string actual_hash;  // for damaged objects
  std::string error;        // for unreadable ones
};

// Opened without blocking, so that a file swapped for a FIFO cannot hold
// the check up.
HashedObject hash_object(int store, const std::string& name, Progress& progress, std::vector<char>& buffer) {
  HashedObject result;
  FileDescriptor file(::openat(store, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (!file.valid()) {
    result.state = errno == ENOENT ? ObjectState::vanished
                   : errno == ELOOP ? ObjectState::swapped
                                    : ObjectState::unreadable;
    result.error = std::strerror(errno);
    return result;
  }
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    result.state = ObjectState::swapped;
    return result;
  }
  ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  int read_error = 0;
  const std::uint64_t digest = hash_descriptor(file.get(), buffer, read_error,
                                               [&progress](std::size_t got) { progress.add(got); });
  if (read_error != 0) {
    result.state = ObjectState::unreadable;
    result.error = std::strerror(read_error);
    return result;
  }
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
  std::uint64_t objects = 0, object_bytes = 0, rows = 0;
  std::vector<std::string> damaged, unreadable, not_object_files, misnamed;
  std::vector<StoreEntry> leftovers, unreferenced;
  std::uint64_t rows_missing = 0, rows_damaged = 0, rows_bad_hash = 0, bad_metadata = 0;
  std::uint64_t damaged_folder_files = 0;
  bool repaired = false;
  bool stopped = false;  // a link or a swapped folder was met
  std::uint64_t moved = 0, move_failures = 0, removed = 0;
  std::uint64_t sync_failures = 0;  // folders whose changes may not survive a crash
};

std::uint64_t total_size(const std::vector<StoreEntry>& entries) {
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  return total;
}

std::uint64_t count_files(int store) {
  const FileDescriptor folder = open_folder(store, damaged_folder_name);
  std::vector<std::string> names;
  if (folder.valid()) folder_names(folder.get(), names);
  return names.size();
}

// Hashes every object file; fills in the object findings and the sound
// objects by name. The findings are printed once the progress line is gone.
void check_objects(const StoreFolder& store, const std::vector<StoreEntry>& entries, bool show_progress,
                   Findings& found, std::map<std::string, std::uint64_t>& sound) {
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
      const HashedObject object = hash_object(store.fd.get(), entry.name, progress, buffer);
      if (object.state == ObjectState::vanished) continue;
      if (object.state == ObjectState::swapped) {
        found.stopped = true;
        lines.clear();
        lines.push_back(utils::quoted(store.path / entry.name) +
                        " was a regular file and is now a symbolic link or no file");
        break;
      }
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
  if (found.stopped) {
    print_stop(lines.front());
    return;
  }
  for (const auto& line : lines) report_line(line);
}

void report_entries(const std::vector<StoreEntry>& entries, Findings& found) {
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::not_object_file) {
      found.not_object_files.push_back(entry.name);
      report_line("Not an object file (named by a hash, but not a regular file): ", entry.name);
    } else if (entry.kind == EntryKind::misnamed) {
      found.misnamed.push_back(entry.name);
      report_line("Not named by hash text: ", utils::quoted(entry.name));
    } else if (entry.kind == EntryKind::leftover) {
      found.leftovers.push_back(entry);
      report_line("Leftover upload file: ", utils::quoted(entry.name), " (", size_text(entry.size), ")");
    }
  }
}

void check_rows(const std::vector<IndexRow>& rows, const std::vector<StoreEntry>& entries,
                const std::map<std::string, std::uint64_t>& sound, Findings& found) {
  std::set<std::string> present;
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::object || entry.kind == EntryKind::not_object_file) present.insert(entry.name);
  }
  found.rows = rows.size();
  for (const auto& row : rows) {
    const std::string key = utils::quoted(row.label_tag);
    if (!is_hash_text(row.hash)) {
      ++found.rows_bad_hash;
      report_line("Row ", key, " holds a hash that is not hash text: ", utils::quoted(row.hash));
    } else if (present.count(row.hash) == 0) {
      ++found.rows_missing;
      report_line("Row ", key, " names a missing object: ", row.hash);
    } else if (sound.count(row.hash) == 0) {
      ++found.rows_damaged;
      report_line("Row ", key, " names a damaged object: ", row.hash);
    }
    try {
      const nlohmann::json document = nlohmann::json::parse(row.metadata);
      if (!document.is_object()) throw std::runtime_error("not a JSON object");
    } catch (const std::exception& e) {
      ++found.bad_metadata;
      report_line("Row ", key, " holds metadata that does not parse: ", e.what());
    }
  }
}

void list_unreferenced(const std::vector<IndexRow>& rows, const std::map<std::string, std::uint64_t>& sound,
                       Findings& found) {
  std::set<std::string> named;
  for (const auto& row : rows) named.insert(row.hash);
  for (const auto& [name, size] : sound) {
    if (named.count(name) > 0) continue;
    found.unreferenced.push_back({name, EntryKind::object, size});
    report_line("No key names object ", name, " (", size_text(size), ")");
  }
}

// Whether the store folder and (when given) its damaged folder are still
// the ones the repair opened; one line saying which was swapped when not.
bool still_in_place(const StoreFolder& store, int damaged = -1) {
  struct stat now {}, opened {};
  const bool gone = ::lstat(store.path.c_str(), &now) != 0;
  if (gone && errno != ENOENT) {
    print_stop("Cannot look the store " + utils::quoted(store.path) + " up again: " + std::strerror(errno));
    return false;
  }
  if (gone || !same_file(now, store.identity)) {
    print_stop("The store " + utils::quoted(store.path) + " was replaced while the check ran");
    return false;
  }
  if (damaged < 0) return true;
  if (::fstat(damaged, &opened) != 0 ||
      ::fstatat(store.fd.get(), damaged_folder_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) {
    print_stop(utils::quoted(store.path / damaged_folder_name) + " was replaced while the check ran");
    return false;
  }
  return true;
}

// Moves one store entry into the damaged folder under a name that is free
// there, so nothing kept earlier is replaced.
bool move_to_damaged(const StoreFolder& store, int damaged, const std::string& name) {
  for (int attempt = 0; attempt < damaged_name_attempts; ++attempt) {
    const std::string target = attempt == 0 ? name : name + "." + std::to_string(attempt);
    if (::renameat2(store.fd.get(), name.c_str(), damaged, target.c_str(), RENAME_NOREPLACE) == 0) {
      report_line("Moved ", utils::quoted(name), " to ", damaged_folder_name, "/", target);
      return true;
    }
    if (errno != EEXIST) break;
  }
  utils::print_error("Cannot move " + utils::quoted(store.path / name) + " into " +
                     utils::quoted(store.path / damaged_folder_name) + ": " + std::strerror(errno));
  return false;
}

bool remove_leftover(const StoreFolder& store, const std::string& name) {
  if (::unlinkat(store.fd.get(), name.c_str(), 0) == 0 || errno == ENOENT) {
    report_line("Removed leftover upload file ", utils::quoted(name));
    return true;
  }
  utils::print_error("Cannot remove " + utils::quoted(store.path / name) + ": " + std::strerror(errno));
  return false;
}

// Makes the moves and removals in the folder durable; counts a failure,
// with one line printed, as a problem that remains.
void sync_folder(int folder, const fs::path& path, Findings& found) {
  if (::fsync(folder) == 0) return;
  utils::print_error("Cannot sync the folder " + utils::quoted(path) + ": " + std::strerror(errno));
  ++found.sync_failures;
}

// The damaged folder, created in the store when missing; invalid when it
// cannot be had, and then `found.stopped` tells a link from a failure.
FileDescriptor damaged_folder(const StoreFolder& store, Findings& found) {
  const fs::path path = store.path / damaged_folder_name;
  if (::mkdirat(store.fd.get(), damaged_folder_name, 0755) != 0 && errno != EEXIST) {
    utils::print_error("Cannot create " + utils::quoted(path) + ": " + std::strerror(errno));
    return FileDescriptor();
  }
  FileDescriptor folder = open_folder(store.fd.get(), damaged_folder_name);
  if (folder.valid()) return folder;
  struct stat status {};
  if (errno == ELOOP ||
      (::fstatat(store.fd.get(), damaged_folder_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))) {
    found.stopped = true;
    print_stop(utils::quoted(path) + " is a symbolic link");
  } else {
    utils::print_error("Cannot create " + utils::quoted(path) + ": " + std::strerror(errno == ENOENT ? errno : ENOTDIR));
  }
  return folder;
}

// Moves what must not be served out of the way and removes the leftovers.
// Rows are never edited: a row naming a moved object names a missing one
// until the right bytes are uploaded again. Stops at the first sign of a
// swapped folder.
void repair(const StoreFolder& store, Findings& found) {
  if (!still_in_place(store)) {
    found.stopped = true;
    return;
  }
  std::vector<std::string> to_move = found.damaged;
  to_move.insert(to_move.end(), found.not_object_files.begin(), found.not_object_files.end());
  to_move.insert(to_move.end(), found.misnamed.begin(), found.misnamed.end());
  if (!to_move.empty()) {
    const FileDescriptor damaged = damaged_folder(store, found);
    if (found.stopped) return;
    if (!damaged.valid()) found.move_failures += to_move.size();
    for (std::size_t i = 0; damaged.valid() && i < to_move.size(); ++i) {
      if (!still_in_place(store, damaged.get())) {
        found.stopped = true;
        return;
      }
      ++(move_to_damaged(store, damaged.get(), to_move[i]) ? found.moved : found.move_failures);
    }
    if (damaged.valid()) sync_folder(damaged.get(), store.path / damaged_folder_name, found);
  }
  // A leftover that cannot be removed stays what it was: information.
  for (const auto& leftover : found.leftovers) found.removed += remove_leftover(store, leftover.name) ? 1 : 0;
  if (!to_move.empty() || !found.leftovers.empty()) sync_folder(store.fd.get(), store.path, found);
  found.repaired = true;
}

std::uint64_t file_problems(const Findings& found) {
  return found.damaged.size() + found.not_object_files.size() + found.misnamed.size();
}

std::uint64_t remaining_problems(const Findings& found) {
  const std::uint64_t row_problems = found.rows_missing + found.rows_damaged + found.rows_bad_hash + found.bad_metadata;
  const std::uint64_t files = found.repaired ? found.move_failures : file_problems(found);
  return row_problems + found.unreadable.size() + files + found.sync_failures;
}

void print_summary(const Findings& found) {
  report_line("\nChecked ", count_text(found.objects, "object file", "object files"), " (",
              size_text(found.object_bytes), ") and ", count_text(found.rows, "index row", "index rows"), ".");
  report_line("Object files: ", found.damaged.size(), " damaged, ", found.unreadable.size(), " unreadable, ",
              found.not_object_files.size(), " not regular files, ", found.misnamed.size(), " not named by hash text.");
  report_line("Index rows: ", found.rows_missing, " naming a missing object, ", found.rows_damaged,
              " naming a damaged object, ", found.rows_bad_hash, " with a bad hash, ", found.bad_metadata,
              " with metadata that does not parse.");
  report_line("Leftover upload files: ", found.leftovers.size(), " (", size_text(total_size(found.leftovers)), ").");
  report_line("Objects no key names: ", found.unreferenced.size(), " (", size_text(total_size(found.unreferenced)),
              "), still reachable by their hash.");
  if (found.damaged_folder_files > 0) {
    report_line("Kept in ", damaged_folder_name, "/: ", count_text(found.damaged_folder_files, "file", "files"), ".");
  }
  const std::uint64_t problems = remaining_problems(found);
  if (found.repaired) {
    report_line("Repaired: ", found.moved, " moved to ", damaged_folder_name, "/, ", found.removed,
                " leftover upload files removed.");
  }
  if (found.sync_failures > 0) {
    report_line("Folder syncs failed: ", found.sync_failures, "; what the repair changed may not survive a crash.");
  }
  if (problems == 0) {
    report_line("The store is sound.");
  } else {
    report_line(count_text(problems, "problem", "problems"), (found.repaired ? " remain" : " found"), ".");
  }
  report_flush();
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

bool is_hash_text(const std::string& name) {
  const std::string max = max_hash_text;
  if (name.empty() || name.size() > max.size()) return false;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (name.size() > 1 && name[0] == '0') return false;
  return name.size() < max.size() || name <= max;
}

CheckResult check_store(const CheckOptions& options) {
  CheckResult result;
  StoreFolder store;
  if (!open_store(options.store, store) || !become_store_owner(store)) return result;
  StoreLock lock;
  if (options.repair && !take_lock(store.fd.get(), store.path, lock)) return result;
  // The rows are read before the files are listed: the service places an
  // object before its row names it, so every row read has its file listed.
  std::vector<IndexRow> rows;
  std::string error;
  if (!read_index_rows_below(store.fd.get(), index_file_name, rows, error)) {
    utils::print_error("Cannot read the index " + utils::quoted(store.path / index_file_name) + ": " + error);
    return result;
  }
  std::vector<StoreEntry> entries;
  if (!list_store(store, entries)) return result;

  report_line("Checking the store ", utils::quoted(options.store));
  report_flush();
  Findings found;
  std::map<std::string, std::uint64_t> sound;
  check_objects(store, entries, options.show_progress, found, sound);
  if (found.stopped) return result;
  report_entries(entries, found);
  check_rows(rows, entries, sound, found);
  list_unreferenced(rows, sound, found);
  if (options.repair) repair(store, found);
  if (found.stopped) return result;
  found.damaged_folder_files = count_files(store.fd.get());
  print_summary(found);

  result.ran = true;
  result.problems = remaining_problems(found);
  return result;
}

int exit_status(const CheckResult& result) {
  if (!result.ran) return 2;
  return result.problems == 0 ? 0 : 1;
}

}  // namespace crateward
