// The hold keys' hook on this desktop: the raw key hook of the text targets.
#pragma once

#include "desktop/bootstrap/dictation/hold_keys_shell.h"

namespace tovami::bootstrap {

// Fills `StartHoldKeys` and `StopHoldKey` with the desktop's hook (one hook per process).
void UseDesktopHook(HoldHooks& hooks);

}  // namespace tovami::bootstrap
