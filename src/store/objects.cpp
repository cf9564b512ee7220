#include "store/objects.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "util/string_utils.h"

namespace crateward {

namespace {

// The regular file at `path`, read-only; missing when there is none there.
// One status query, of the opened file: its size serves the whole answer.
// Opening does not wait (a FIFO there is no regular file either).
ObjectSource open_file(const std::string& path) {
  ObjectSource source;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    source.error = errno;
    source.opened = source.error == ENOENT || source.error == ENOTDIR ? Lookup::missing : Lookup::failed;
    return source;
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    source.error = errno;
    source.opened = Lookup::failed;
    return source;
  }
  if (!S_ISREG(status.st_mode)) return source;
  source.opened = Lookup::found;
  source.size = static_cast<std::uint64_t>(status.st_size);
  source.file = std::move(fd);
  return source;
}

class LocalObjects final : public Objects {
 public:
  explicit LocalObjects(Store& store) : store(store) {}

  Placement place(UploadFile& upload) override { return store.place(upload); }

  ObjectSource open(const std::string& hash_text, const ReadIntent& /*intent*/) override {
    if (hash_text.size() > max_object_name) return {};
    ObjectSource source = open_file(store.object_path(hash_text));
    if (source.opened == Lookup::failed) {
      utils::print_error("Failed to read object " + hash_text + ": " + std::strerror(source.error));
    }
    return source;
  }

  bool ping() override { return true; }

 private:
  Store& store;
};

}  // namespace

std::unique_ptr<Objects> local_objects(Store& store) { return std::make_unique<LocalObjects>(store); }

}  // namespace crateward
