// The processors this program may run on. Standard library only, so every platform layer can
// ask.
#pragma once

namespace tovami::platform {

// The processors the calling thread may run on (its affinity mask, which taskset and cpusets
// narrow, not the online count), at least 1.
int UsableCpuCount();

}  // namespace tovami::platform
