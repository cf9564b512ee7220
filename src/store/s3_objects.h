// Object files in a bucket of an S3-compatible store, shared by several
// processes: uploads are stored under their hash text without replacing an
// object, and downloads are streamed from the store, ranges included.
#pragma once

#include <memory>
#include <optional>

#include "store/cache_settings.h"
#include "store/objects.h"
#include "store/s3_client.h"

namespace crateward {

// With `cache`, objects are also kept in a local folder of copies: filled by
// whole downloads and by uploads, and read from before the store.
std::unique_ptr<Objects> s3_objects(S3Settings settings, std::optional<CacheSettings> cache = std::nullopt);

}  // namespace crateward
