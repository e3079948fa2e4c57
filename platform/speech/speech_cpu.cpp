/*
 * Estimates how many processors' worth of work other programs did between two moments.
 * read_cpu_times adds up the /proc/stat ticks of the processors the calling thread may run on and
 * notes this process's own time; busy_elsewhere takes the differences of two such readings. A
 * reading that found no usable processor line stays unknown, and the estimate is then 0.
 */
#include "platform/speech/speech_cpu.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovami::platform {
namespace {

double clock_seconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

CpuTimes read_cpu_times() {
  CpuTimes times;
  times.wall_seconds = clock_seconds(CLOCK_MONOTONIC);
  times.own_seconds = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  cpu_set_t set;
  CPU_ZERO(&set);
  const bool masked = sched_getaffinity(0, sizeof(set), &set) == 0;
  FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return times;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  unsigned long long busy_ticks = 0;
  bool any = false;
  char line[512];
  while (std::fgets(line, sizeof line, stat) != nullptr) {
    // "cpuN user nice system idle iowait irq softirq steal ..."; the summary line "cpu " is skipped.
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
    // Eight fields are the processor number and the counts up to softirq; a line without steal
    // still counts, with steal as 0.
    if (std::sscanf(line + 3, "%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                    &iowait, &irq, &softirq, &steal) < 8) {
      continue;
    }
    // If the affinity mask could not be read, every processor is counted.
    if (masked && (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set))) continue;
    busy_ticks += user + nice + system + irq + softirq + steal;
    any = true;
  }
  std::fclose(stat);
  if (!any || tick <= 0) return times;
  times.busy_seconds = static_cast<double>(busy_ticks) / tick;
  times.known = true;
  return times;
}

// With 4 s between the readings, 12 s busy in all and 4 s of them our own, the others kept (12 -
// 4) / 4 = 2 processors busy. Ticks are coarser than the process clock, so a small negative
// difference can arise and becomes 0.
double busy_elsewhere(const CpuTimes& earlier, const CpuTimes& later) {
  const double wall = later.wall_seconds - earlier.wall_seconds;
  if (!earlier.known || !later.known || wall <= 0) return 0;
  const double others = (later.busy_seconds - earlier.busy_seconds) - (later.own_seconds - earlier.own_seconds);
  return std::max(0.0, others / wall);
}

}  // namespace tovami::platform
