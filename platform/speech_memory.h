// The memory the system can still give the speech engine's CPU device.
#pragma once

#include <cstdint>

namespace tovami::platform {

// The memory available for new allocations without swapping (MemAvailable of /proc/meminfo),
// in bytes; 0 when the system does not say.
uint64_t AvailableMemoryBytes();

}  // namespace tovami::platform
