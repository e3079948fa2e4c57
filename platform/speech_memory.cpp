/*
 * Finds one line of the kernel's memory report and turns its kB figure into bytes, or gives 0.
 */
#include "platform/speech_memory.h"

#include <sstream>
#include <string>

#include "platform/proc/proc_entry.h"

namespace tovami::platform {

uint64_t AvailableMemoryBytes() {
  std::istringstream in(ReadProcFile("/proc/meminfo").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:"; a figure of 2048 kB gives 2097152 bytes.
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    std::string unit;
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
    return 0;
  }
  return 0;
}

}  // namespace tovami::platform
