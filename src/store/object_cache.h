// A folder of local copies of shared objects, kept under a size by dropping
// the least recently used. Objects never change under their name, so a copy
// is never stale: it is checked against its name (XXH64) when it is made,
// and again whenever its file looks touched since; a copy that fails the
// check, or is gone, is dropped and simply fetched again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/cache_settings.h"
#include "store/objects.h"
#include "util/file_descriptor.h"
#include "util/hash.h"

namespace crateward {

class ObjectCache;

// One copy being written, in a temporary file of the folder of its own (two
// writers of one object never meet). Destroying it without commit() drops
// the file.
class CacheFill {
 public:
  ~CacheFill();
  CacheFill(const CacheFill&) = delete;
  CacheFill& operator=(const CacheFill&) = delete;

  // False once a write failed (the fill is then dropped at commit()).
  bool append(const char* data, std::size_t size);
  // Whether all `size` bytes were appended.
  bool whole() const { return !failed && written == size; }
  // Puts the copy in place when it holds exactly the object's bytes (its
  // size and its XXH64 as the name says); otherwise drops it.
  bool commit();

 private:
  friend class ObjectCache;
  CacheFill(ObjectCache& cache, std::string hash_text, std::uint64_t size, std::filesystem::path temporary,
            FileDescriptor fd);

  ObjectCache& cache;
  std::string name;
  std::uint64_t size;
  std::filesystem::path temporary;
  FileDescriptor fd;
  StreamHasher hasher;
  std::uint64_t written = 0;
  bool failed = false;
  bool done = false;
};

// Thread-safe.
class ObjectCache {
 public:
  // Creates the folder when missing and takes what it holds: copies under
  // their hash text are kept (checked on first use), everything else (the
  // temporary files of a former run) is removed, and the least recently
  // changed are dropped while the rest exceeds max_bytes. Throws
  // std::runtime_error when the folder cannot be made or read.
  explicit ObjectCache(CacheSettings settings);
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;

  // The copy of the object, opened: found with its descriptor and size, or
  // missing (no copy, or one that failed its check and was dropped).
  ObjectSource open(const std::string& hash_text);

  // Begins a copy of an object of `size` bytes, making room for it; nothing
  // when it cannot fit or its temporary file cannot be made (one line).
  std::unique_ptr<CacheFill> fill(const std::string& hash_text, std::uint64_t size);

  // Takes a copy of a whole file known to hold the object (an upload just
  // stored): linked when it is on the same file system, copied otherwise.
  void add_file(const std::string& hash_text, const std::filesystem::path& file, std::uint64_t size);

  // The room the copies take, as counted against max_bytes.
  std::uint64_t used_bytes() const;

 private:
  friend class CacheFill;
  // What is known of one copy: its file as last checked.
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t changed_ns = 0;  // modification time
    bool checked = false;
    std::list<std::string>::iterator use;  // place in `uses`
  };
  void scan();
  // Drops the least recently used copies until `wanted` more bytes fit;
  // false when they cannot. Called with `mutex` held.
  bool make_room(std::uint64_t wanted);
  void drop(const std::string& hash_text);  // with `mutex` held
  // Records the copy now at its place (replacing any entry of the name).
  void settle(const std::string& hash_text, std::uint64_t reserved, int fd, bool checked);
  void release(std::uint64_t reserved);
  std::filesystem::path place_of(const std::string& hash_text) const { return settings.path / hash_text; }
  std::filesystem::path temporary_place();

  const CacheSettings settings;
  mutable std::mutex mutex;
  // The fields below are guarded by `mutex`.
  std::unordered_map<std::string, Entry> entries;
  std::list<std::string> uses;  // most recent first
  std::uint64_t used = 0;       // by the copies in place
  std::uint64_t reserved = 0;   // by fills under way
};

}  // namespace crateward
