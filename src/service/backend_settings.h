// The settings of the shared engines that a configuration gives, read in
// one place for the service and the check: deadlines, pools, connections.
#pragma once

#include "index/postgres_index.h"
#include "service/config.h"
#include "store/s3_client.h"

namespace crateward {

// The "index" member's deadline and pools.
PostgresLimits postgres_limits(const ServerConfig& config);

// The "objects" member's bucket, deadline and connections; the
// configuration must select shared objects.
S3Settings s3_settings(const ServerConfig& config);

}  // namespace crateward
