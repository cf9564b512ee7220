// Where object files are kept, chosen at start-up: the store directory, or a
// bucket of an S3-compatible store shared by several processes. Uploads
// always arrive in upload files of the store directory.
#pragma once

#include <memory>
#include <string>

#include "http/http_message.h"
#include "store/store.h"

namespace crateward {

// What opening an object came to: failed is an object file that is there
// but cannot be opened or read, or a store that did not answer (one line on
// standard error says why).
enum class Opened { found, missing, failed };

class Objects {
 public:
  virtual ~Objects() = default;

  // Places a finished upload under the hash text of upload.hash(), with the
  // outcomes of Store::place. Safe to call from several threads.
  virtual Placement place(UploadFile& upload) = 0;

  // Makes the object of this hash text the body of `res`, with the content
  // type. `whole_body` says the answer will most likely send the whole
  // object (a plain GET), so a remote store may begin reading it at once. A file status that cannot be read leaves as an exception.
  virtual Opened open(const std::string& hash_text, const std::string& content_type, bool whole_body,
                      http::Response& res) = 0;

  // True when objects can be reached: always for the store directory; for
  // a remote store, when it answers.
  virtual bool ping() = 0;
};

// The object files of the store directory.
std::unique_ptr<Objects> local_objects(Store& store);

}  // namespace crateward
