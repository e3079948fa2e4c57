// How many processors the pictures' bands may use: the affinity mask, not the online count,
// so a program confined to fewer processors starts no more bands than it can run.
#include "platform/proc/processors.h"
#include "platform/ui/ui.h"

namespace tovami::platform::ui {

int UsableProcessors() { return UsableCpuCount(); }

}  // namespace tovami::platform::ui
