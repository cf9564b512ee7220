// The cores this process may run on (its affinity): the server a test
// starts inherits them and sizes its threads and reserves from their count.
#pragma once

#include <sched.h>
#include <vector>

namespace crateward::testing {

inline std::vector<int> allowed_cores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) cores.push_back(cpu);
  }
  return cores;
}

}  // namespace crateward::testing
