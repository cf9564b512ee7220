// A span of a content's bytes, as a Range header asks for it and as a
// remote store is asked for it.
#pragma once

#include <cstdint>

namespace crateward {

// Bytes first..last, both included.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

}  // namespace crateward
