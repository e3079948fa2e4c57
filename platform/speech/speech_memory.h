// The memory the system can still give the speech engine's CPU device, and the memory its
// weights are held in.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovami::platform {

// The memory available for new allocations without swapping (MemAvailable of /proc/meminfo),
// in bytes; 0 when the system does not say.
uint64_t available_memory_bytes();

// Zeroed memory for weights that are read whole at every step: aligned to 2 MiB and asked for in
// transparent huge pages, so that streaming it crosses fewer page walks (a file mapped from a
// page cache of large folios reads as fast). Null when the system refuses the mapping.
void* map_weight_memory(size_t bytes);
// Gives back memory of map_weight_memory with the size it was asked for.
void unmap_weight_memory(void* memory, size_t bytes) noexcept;
// Asks for the whole 2 MiB pages inside memory another allocator gave (not yet written) in
// transparent huge pages, as map_weight_memory does; a no-op where the system declines.
void advise_weight_memory(void* memory, size_t bytes) noexcept;

}  // namespace tovami::platform
