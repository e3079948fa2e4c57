// Memory a process has freed, given back to the system: the C allocator keeps the pages of
// freed blocks for later allocations unless told otherwise, so a server that has just held
// large uploads would keep their size for good.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovami::platform {

// Returns the free pages of the allocator's heaps to the system (glibc's malloc_trim); does
// nothing where the allocator has no such call.
void GiveBackFreedMemory();

// Has the allocator map blocks of `large` bytes and more on their own, so that freeing one gives
// its pages back at once, and give back free memory of `top` bytes and more at the end of a
// heap as soon as it is freed. Without it glibc raises both bounds as large blocks come and go,
// and a thread's heap keeps the last large block it freed resident, which its trim does not
// reach. Does nothing where the allocator has no such settings.
void GiveBackLargeBlocks(size_t large, size_t top);

// The process's resident memory in bytes (/proc/self/statm), 0 when unknown.
uint64_t ResidentBytes();

}  // namespace tovami::platform
