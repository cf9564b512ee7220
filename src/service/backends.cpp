#include "service/backends.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "index/database.h"
#include "service/engine_bounds.h"
#include "util/string_utils.h"

#ifdef CRATEWARD_WITH_BACKENDS
#include "service/backend_settings.h"
#include "store/s3_objects.h"
#endif

namespace crateward {

namespace {

[[maybe_unused]] [[noreturn]] void missing_backend(const char* what) {
  throw std::runtime_error(std::string(what) + " was selected, but this build has no shared backends "
                                               "(build with -DCRATEWARD_BACKENDS=ON)");
}

}  // namespace

std::unique_ptr<Index> open_index(const ServerConfig& config) {
  if (!config.postgres_index) return std::make_unique<Database>(config.object_store_path / index_file_name);
#ifdef CRATEWARD_WITH_BACKENDS
  return bounded_index(std::make_unique<PostgresIndex>(*config.postgres_index, postgres_limits(config)),
                       engine_bulkhead(config.index_pool));
#else
  missing_backend("The PostgreSQL index");
#endif
}

std::unique_ptr<Objects> open_objects(const ServerConfig& config, Store& store) {
  if (!config.shared_objects) return local_objects(store);
#ifdef CRATEWARD_WITH_BACKENDS
  S3Settings settings = s3_settings(config);
  return bounded_objects(s3_objects(std::move(settings), config.cache), engine_bulkhead(settings.connections));
#else
  (void)store;
  missing_backend("The S3 object store");
#endif
}

unsigned handler_threads(const ServerConfig& config) {
  // A caller in flight or waiting for a place holds its handler thread, so
  // a stalled engine holds at most its bulkhead's places and queue; with
  // as many threads again as the machine's share of requests that need no
  // stalled engine (and at least 16), those never wait for a thread.
  const unsigned margin = std::max(16u, 2 * std::thread::hardware_concurrency());
  unsigned held = 0;
  if (config.postgres_index) held += config.index_pool * (1 + engine_waiting_per_place);
  if (config.shared_objects) held += config.objects_connections * (1 + engine_waiting_per_place);
  return held + margin;
}

std::string describe_backends(const ServerConfig& config) {
  std::string text = config.postgres_index ? "Index: PostgreSQL" : "Index: " + utils::quoted(config.object_store_path / index_file_name);
  if (config.shared_objects) {
    text += "; objects: bucket " + utils::quoted(config.shared_objects->bucket) + " at " +
            config.shared_objects->endpoint;
    if (config.cache) {
      text += "; cache " + utils::quoted(config.cache->path) + " of up to " + std::to_string(config.cache->max_bytes) +
              " bytes";
    }
  }
  return text;
}

}  // namespace crateward
