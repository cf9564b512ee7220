/*
 * Copies the index and object-store deadlines, pool sizes and connection count from a ServerConfig
 * into the settings structs that the PostgreSQL and S3 engines take.
 */
#include "service/backend_settings.h"

namespace crateward {

PostgresLimits postgres_limits(const ServerConfig& config) {
  return PostgresLimits{
      .timeout_ms = config.index_timeout_ms, .pool = config.index_pool, .listing_pool = config.index_listing_pool};
}

S3Settings s3_settings(const ServerConfig& config) {
  // The argument's type picks another overload, so this does not recurse; the deadline and
  // connections are then set over its result.
  S3Settings settings = s3_settings(*config.shared_objects);
  settings.timeout_ms = static_cast<long>(config.objects_timeout_ms);
  settings.connections = static_cast<std::size_t>(config.objects_connections);
  return settings;
}

}  // namespace crateward
