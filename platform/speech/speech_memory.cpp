/*
 * Reads how much memory the system can still give and maps large, aligned blocks for weights. The
 * mapping functions share one rounding to 2 MiB, so the size asked for is enough to release a
 * block later. Memory from elsewhere can only be advised, not moved, so there just the whole 2 MiB
 * pages inside it are used.
 */
#include "platform/speech/speech_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "platform/proc/proc_entry.h"

namespace tovami::platform {

uint64_t available_memory_bytes() {
  // An unreadable file becomes empty text, which ends in the result 0.
  std::istringstream in(ReadProcFile("/proc/meminfo").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    uint64_t kib = 0;
    std::string unit;
    if (fields >> kib >> unit && unit == "kB") return kib * 1024;
    return 0;
  }
  return 0;
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* map_weight_memory(size_t bytes) {
  // The limit leaves room for the rounding and the extra page, so neither sum below can overflow.
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t size = round_up(bytes);
  // One page more than needed, then the ends cut off so that the rest starts on a 2 MiB boundary.
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  // For 1 MiB mapped at 3 MiB, size is 2 MiB and the mapping runs to 7 MiB; aligned is 4 MiB, and
  // 3 to 4 and 6 to 7 are given back.
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Without it (transparent huge pages set to "never") the memory still works, in small pages.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_weight_memory(void* memory, size_t bytes) noexcept {
  if (memory != nullptr && bytes != 0) munmap(memory, round_up(bytes));
}

// The start is rounded up and the end down: memory from 3 to 9 MiB is advised from 4 to 8. A block
// without a whole page inside is left alone.
void advise_weight_memory(void* memory, size_t bytes) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(memory);
  const uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
  const uintptr_t end = (start + bytes) / kHugePage * kHugePage;
  if (memory == nullptr || end <= first) return;
  madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace tovami::platform
