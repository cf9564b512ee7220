// Object files in a bucket of an S3-compatible store, shared by several
// processes: uploads are stored under their hash text without replacing an
// object, and downloads are streamed from the store, ranges included.
#pragma once

#include <memory>

#include "store/objects.h"
#include "store/s3_client.h"

namespace crateward {

std::unique_ptr<Objects> s3_objects(S3Settings settings);

}  // namespace crateward
