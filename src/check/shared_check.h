// The check of a store shared by several processes: the index rows in
// PostgreSQL against the objects in the S3 bucket. It changes nothing.
#pragma once

#include "service/config.h"

namespace crateward {

// Lists the bucket and the index and prints what it found: rows that name
// an object the bucket lacks and objects not named by hash text (problems),
// and the objects no key names, as a failed index write leaves them
// (information). The exit status: 0 sound, 1 a problem was found, 2 the
// check could not run. The configuration must select both backends.
// The bucket listing and the index's hashes are read a page of each at a
// time, both in byte order, and merged; `show_progress` rewrites one line
// on standard error with what was read so far.
int check_shared_store(const ServerConfig& config, bool show_progress);

}  // namespace crateward
