// A row of the object index as it is stored, nothing parsed: the key, the
// hash text of its object and the metadata document's exact text. Shared by
// every index back end and the store check.
#pragma once

#include <string>

namespace crateward {

struct IndexRow {
  std::string label_tag;
  std::string hash;
  std::string metadata;
};

}  // namespace crateward
