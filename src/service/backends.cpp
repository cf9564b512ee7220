#include "service/backends.h"

#include <stdexcept>

#include "index/database.h"
#include "util/string_utils.h"

#ifdef CRATEWARD_WITH_BACKENDS
#include "index/postgres_index.h"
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
  return std::make_unique<PostgresIndex>(
      *config.postgres_index, PostgresLimits{.timeout_ms = config.index_timeout_ms,
                                             .pool = config.index_pool,
                                             .listing_pool = config.index_listing_pool});
#else
  missing_backend("The PostgreSQL index");
#endif
}

std::unique_ptr<Objects> open_objects(const ServerConfig& config, Store& store) {
  if (!config.shared_objects) return local_objects(store);
#ifdef CRATEWARD_WITH_BACKENDS
  return s3_objects(s3_settings(*config.shared_objects));
#else
  (void)store;
  missing_backend("The S3 object store");
#endif
}

std::string describe_backends(const ServerConfig& config) {
  std::string text = config.postgres_index ? "Index: PostgreSQL" : "Index: " + utils::quoted(config.object_store_path / index_file_name);
  if (config.shared_objects) {
    text += "; objects: bucket " + utils::quoted(config.shared_objects->bucket) + " at " +
            config.shared_objects->endpoint;
  }
  return text;
}

}  // namespace crateward
