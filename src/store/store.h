// The store directory: upload files that take a body in pieces and are synced
// before they count, objects placed by their content hash, the paths of the
// object files, the sweep of upload files an earlier process left, and the
// lock that keeps one process per store.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <string>

#include "util/file_descriptor.h"
#include "util/hash.h"

namespace crateward {

// An upload on its way into the store: a fresh file "temp_N" in the store
// directory that takes the body in pieces, written in large blocks and hashed
// on the way. The file is removed when the object goes out of scope, unless
// it became an object file.
class UploadFile {
 public:
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  // Appends bytes. After a failed write further bytes are counted and
  // dropped; finish() then reports the failure.
  void add(const char* data, std::size_t size);
  // Writes what is left, syncs the file to disk and closes it. False when a
  // write, the hash, the sync or the close failed; the file is then unfit to
  // become an object.
  bool finish();

  // The XXH64 of the bytes added (0 when hashing failed); valid after finish().
  std::uint64_t hash() const { return digest; }
  std::uint64_t size() const { return added; }
  const std::filesystem::path& path() const { return file_path; }

 private:
  friend class Store;
  UploadFile(std::filesystem::path path, FileDescriptor fd);
  void flush();
  void write_block(const char* data, std::size_t size);

  std::filesystem::path file_path;
  FileDescriptor fd;
  std::string buffer;
  StreamHasher hasher;
  std::uint64_t added = 0;
  std::uint64_t written = 0;
  std::uint64_t digest = 0;
  bool ok = true;
  bool placed = false;
};

// What placing an upload by its hash came to.
enum class PlaceOutcome {
  stored,           // the upload is now the object file (new, or in place of a damaged one)
  already_present,  // the same bytes were stored already; the upload is dropped
  collision,        // other bytes with the same hash are stored; nothing changed
  failed,           // the object file could not be put in place or made durable
};

class Store;

// The result of Store::place, which holds no lock. A stored or present
// object stays in use until the placement is settled: undo() when the
// caller's index write failed, or the end of its scope otherwise. A new
// object file is removed again only once every placement of its content has
// been undone, so an upload of the same bytes that found it and recorded it
// in the index keeps it.
class Placement {
 public:
  // An outcome with nothing to undo, as for an object kept elsewhere than in
  // the store directory.
  static Placement settled(PlaceOutcome outcome);
  Placement(Placement&& other) noexcept;
  Placement& operator=(Placement&&) = delete;
  // Settles as kept, unless undone before.
  ~Placement();

  PlaceOutcome outcome() const { return result; }
  // Settles the placement as not recorded: the object file is removed when
  // this or another placement still in use created it and none of them was
  // kept; a file that was there before is left alone.
  void undo();

 private:
  friend class Store;
  Placement(Store* store, std::uint64_t hash, PlaceOutcome result)
      : store(store), hash(hash), result(result) {}

  Store* store = nullptr;  // set while in use
  std::uint64_t hash = 0;
  PlaceOutcome result = PlaceOutcome::failed;
};

// The store's lock, taken below the store folder's descriptor: its file
// (created when missing) is opened never through a link and without waiting,
// must be a regular file, and is locked with flock without waiting. The one
// way the service and the check take it.
struct StoreLock {
  enum class Result { locked, link, open_failed, not_regular, in_use, lock_failed };
  Result result = Result::open_failed;
  int error = 0;      // the errno of open_failed and lock_failed
  FileDescriptor fd;  // the lock is held while this is open
};
StoreLock lock_store(int folder);

class Store {
 public:
  // The name of the lock file inside the store directory.
  static constexpr const char* lock_file_name = "store.lock";
  // The prefix of upload files.
  static constexpr const char* upload_prefix = "temp_";

  // Takes the store directory (which must exist) for this process: locks
  // its lock file with flock and removes the upload files an earlier process
  // left. nullptr, with one line on standard error, when another process
  // holds the lock or the lock file cannot be opened.
  static std::unique_ptr<Store> open(const std::filesystem::path& directory);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A new, empty upload file under a name no other upload holds; nullptr,
  // with one line on standard error, when it cannot be created.
  std::unique_ptr<UploadFile> create_upload();

  // Places a finished upload under the hash text of upload.hash(): renames
  // it to its object file and syncs the directory, unless the same bytes are
  // stored already. An object file that holds other bytes is a collision
  // when they hash to the same value, and is replaced when they do not
  // (damaged). Collisions and failures print one line on standard error.
  // Safe to call from several threads.
  Placement place(UploadFile& upload);

  // Where the object file of this hash text lives (it may not exist), as
  // text: it is made for every read, and a path object costs several
  // allocations more.
  std::string object_path(const std::string& hash_text) const { return object_prefix + hash_text; }
  const std::filesystem::path& directory() const { return root; }

 private:
  Store(std::filesystem::path root, FileDescriptor lock);
  void sweep_upload_files();
  bool sync_directory();
  friend class Placement;
  // Ends one use of the object of `hash` placed by place(), under the lock
  // of its hash, which it takes and releases.
  void settle(std::uint64_t hash, bool kept);

  // The objects of some hashes, each guarded by its slot's mutex: how many
  // placements use it, whether one of them created its file, and whether
  // one was kept.
  struct InUse {
    int placements = 0;
    bool created = false;
    bool kept = false;
  };
  struct HashSlot {
    std::mutex mutex;
    std::map<std::uint64_t, InUse> in_use;  // guarded by mutex
  };
  HashSlot& slot_for(std::uint64_t hash) { return hash_slots[hash % hash_slots.size()]; }

  std::filesystem::path root;
  std::string object_prefix;  // the root's text with a trailing "/"
  FileDescriptor lock_file;
  std::array<HashSlot, 256> hash_slots;

  // Renames made while a directory sync runs wait for the next one, which
  // then serves all of them at once.
  // sync_mutex guards the four counters and flags below.
  std::mutex sync_mutex;
  std::condition_variable sync_done;  // with sync_mutex
  std::uint64_t syncs_started = 0;
  std::uint64_t syncs_finished = 0;
  std::uint64_t last_failed_sync = 0;
  bool sync_running = false;
};

}  // namespace crateward
