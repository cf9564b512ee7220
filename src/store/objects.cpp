#include "store/objects.h"

#include <cstring>
#include <filesystem>

#include "util/string_utils.h"

namespace crateward {

namespace fs = std::filesystem;

namespace {

class LocalObjects final : public Objects {
 public:
  explicit LocalObjects(Store& store) : store(store) {}

  Placement place(UploadFile& upload) override { return store.place(upload); }

  Opened open(const std::string& hash_text, const std::string& content_type, bool /*whole_body*/,
              http::Response& res) override {
    const fs::path path = store.object_path(hash_text);
    // One status query: a missing path is not a regular file either.
    if (!fs::is_regular_file(path)) return Opened::missing;
    const http::FileOpening opening = res.set_file(path.string(), content_type);
    switch (opening.result) {
      case http::FileOpening::Result::opened:
        return Opened::found;
      case http::FileOpening::Result::missing:
        return Opened::missing;
      case http::FileOpening::Result::failed:
        break;
    }
    utils::print_error("Failed to read object " + hash_text + ": " + std::strerror(opening.error));
    return Opened::failed;
  }

  bool ping() override { return true; }

 private:
  Store& store;
};

}  // namespace

std::unique_ptr<Objects> local_objects(Store& store) { return std::make_unique<LocalObjects>(store); }

}  // namespace crateward
