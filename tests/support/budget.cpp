#include "budget.h"

#include <algorithm>
#include <cstdlib>

namespace crateward::testing {

// The support library is built with the sanitizer flags of the whole build.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

bool slow_run() {
  const char* slow = std::getenv("CRATEWARD_SLOW_TESTS");
  return sanitized_build() || (slow && *slow);
}

int budget(int count) { return slow_run() ? std::max(1, count / 4) : count; }

}  // namespace crateward::testing
