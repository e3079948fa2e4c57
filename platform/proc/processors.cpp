/*
 * Counts the processors in the calling thread's affinity mask, falling back to the library's
 * hardware count and then to 1.
 */
#include "platform/proc/processors.h"

#include <sched.h>

#include <thread>

namespace tovami::platform {

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace tovami::platform
