/*
 * Each thread builds its own generator on its first call and keeps it, so no lock is needed.
 */
#include "util/random.h"

#include <random>

namespace crateward::utils {

std::uint64_t random_u64() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace crateward::utils
