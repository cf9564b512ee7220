// The index and the place of the objects that the configuration selects:
// the store directory's own, or PostgreSQL and an S3 bucket shared by
// several processes.
#pragma once

#include <memory>

#include "service/config.h"
#include "index/index.h"
#include "store/objects.h"
#include "store/store.h"

namespace crateward {

// Opens the index (a shared one behind its engine's bulkhead, see
// engine_bounds.h); throws std::runtime_error saying what failed (never
// with a secret of the configuration).
std::unique_ptr<Index> open_index(const ServerConfig& config);

// The objects' place (shared ones behind their bulkhead); throws
// std::runtime_error when this build cannot reach the one selected.
std::unique_ptr<Objects> open_objects(const ServerConfig& config, Store& store);

// The handler threads the configuration needs: every one that stalled
// engines can hold, and a margin for the requests that need neither.
unsigned handler_threads(const ServerConfig& config);

// One line for the start-up messages: where the index and the objects are,
// without secrets.
std::string describe_backends(const ServerConfig& config);

}  // namespace crateward
