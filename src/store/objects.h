// Where object files are kept, chosen at start-up: the store directory, or a
// bucket of an S3-compatible store shared by several processes. Uploads
// always arrive in upload files of the store directory. Objects are handed
// out as sources of bytes; what a client is answered is made elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/store.h"
#include "util/file_descriptor.h"
#include "util/lookup.h"

namespace crateward {


// Appends the next piece of a read to `next`; false once nothing is left
// (or on failure).
using PieceReader = std::function<bool(std::string& next)>;
// Begins a read of bytes first..last (both included) of the object.
using RangeReader = std::function<PieceReader(std::uint64_t first, std::uint64_t last)>;

// An opened object: its size, and either a descriptor of its file or a
// reader of its byte ranges (used for the whole object too).
struct ObjectSource {
  // failed is an object file that is there but cannot be opened or read, or
  // a store that did not answer.
  Lookup opened = Lookup::missing;
  int error = 0;  // the errno of a local failure, when there is one
  std::uint64_t size = 0;
  FileDescriptor file;
  RangeReader ranges;
};

// What the reader of an object will most likely want, so that a remote
// store can begin reading at once when the whole object will be sent.
struct ReadIntent {
  bool body = true;          // false for a HEAD
  bool ranged = false;       // a Range was asked for
  bool conditional = false;  // it may end without a body (If-None-Match)
};

class Objects {
 public:
  virtual ~Objects() = default;

  // Places a finished upload under the hash text of upload.hash(), with the
  // outcomes of Store::place. Safe to call from several threads.
  virtual Placement place(UploadFile& upload) = 0;

  // Opens the object of this hash text; a hash text longer than a file name
  // can be is missing. A file status that cannot be read leaves as an
  // exception.
  virtual ObjectSource open(const std::string& hash_text, const ReadIntent& intent) = 0;

  // The object from a copy kept on this machine, which needs no remote
  // store; missing when there is none (always, without a local cache).
  virtual ObjectSource open_kept_copy(const std::string& /*hash_text*/) { return ObjectSource{}; }

  // True when objects can be reached: always for the store directory; for
  // a remote store, when it answers.
  virtual bool ping() = 0;
};

// The longest file name the store's file system takes, and so the longest
// hash text an object can have.
constexpr std::size_t max_object_name = 255;

// The object files of the store directory.
std::unique_ptr<Objects> local_objects(Store& store);

}  // namespace crateward
