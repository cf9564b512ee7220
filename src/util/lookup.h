// What a read by name came to, for every kind of store: found, missing, or
// failed (which has printed one line saying why).
#pragma once

namespace crateward {

enum class Lookup { found, missing, failed };

}  // namespace crateward
