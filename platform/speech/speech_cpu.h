// The processors the speech engine's threads may run on, and how busy other programs keep them.
#pragma once

#include "platform/proc/processors.h"

namespace tovami::platform {

// A reading of the processors' clocks, for the work other programs keep them busy with.
struct CpuTimes {
  double busy_seconds = 0;  // every program's time on the usable processors, the kernel's included
  double own_seconds = 0;   // this process's threads
  double wall_seconds = 0;  // a steady clock
  bool known = false;       // false when the system does not say (no /proc/stat)
};
CpuTimes read_cpu_times();

// The processors other programs kept busy on average between two readings, at least 0.
double busy_elsewhere(const CpuTimes& earlier, const CpuTimes& later);

}  // namespace tovami::platform
