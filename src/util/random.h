// The one source of pseudo-random numbers for names that must not collide
// (upload files): a generator per thread, seeded once from the system's
// random device.
#pragma once

#include <cstdint>

namespace crateward::utils {

// A number drawn uniformly over all unsigned 64-bit values. Thread-safe.
std::uint64_t random_u64();

}  // namespace crateward::utils
