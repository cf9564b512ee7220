// Where a bucket of an S3-compatible store is and the keys to it, as the
// configuration names them.
#pragma once

#include <string>

namespace crateward {

// A bucket of an S3-compatible store, for objects shared by several
// processes.
struct SharedObjectSettings {
  std::string endpoint;  // "http://host:port"
  std::string bucket;
  std::string region;
  std::string access_key;
  std::string secret_key;  // never printed
};

}  // namespace crateward
