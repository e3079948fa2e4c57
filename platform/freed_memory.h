// Memory a process has freed, given back to the system: the C allocator keeps the pages of
// freed blocks for later allocations unless told otherwise, so a server that has just held
// large uploads would keep their size for good.
#pragma once

#include <cstdint>

namespace tovami::platform {

// Returns the free pages of the allocator's heaps to the system (glibc's malloc_trim); does
// nothing where the allocator has no such call.
void GiveBackFreedMemory();

// The process's resident memory in bytes (/proc/self/statm), 0 when unknown.
uint64_t ResidentBytes();

}  // namespace tovami::platform
