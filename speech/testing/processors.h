// Tests that need a thread on few processors, such as those of the thread governor.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace speech::fixtures {

// How many processors this process may run on.
inline int usable_processors() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof(own), &own) != 0) return 0;
  return CPU_COUNT(&own);
}

// Pins the calling thread to the first `n` processors the process may run on; false when it
// may run on fewer.
inline bool pin_to_first_processors(int n) {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof(own), &own) != 0 || CPU_COUNT(&own) < n) return false;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; taken < n && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return pthread_setaffinity_np(pthread_self(), sizeof(chosen), &chosen) == 0;
}

}  // namespace speech::fixtures
