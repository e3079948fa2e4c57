// How many processors the pictures' bands may use: the affinity mask, not the online count,
// so a program confined to fewer processors starts no more bands than it can run.
#include <sched.h>

#include <thread>

#include "platform/ui/ui.h"

namespace tovami::platform::ui {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace tovami::platform::ui
