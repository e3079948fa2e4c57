/*
 * Wraps glibc's heap trimming and threshold settings and reads the resident size that shows their
 * effect.
 */
#include "platform/freed_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace tovami::platform {

void GiveBackFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void GiveBackLargeBlocks(size_t large, size_t top) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(large));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(top));
#else
  (void)large;
  (void)top;
#endif
}

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  // The file counts in pages, so 2500 resident pages of 4096 bytes give 10240000.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace tovami::platform
