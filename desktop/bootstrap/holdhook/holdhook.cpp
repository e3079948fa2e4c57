/*
 * Forwards two of the shell's hooks to free functions of the windows namespace; the others, such
 * as Post, stay untouched for the caller.
 */
#include "desktop/bootstrap/holdhook/holdhook.h"

#include "desktop/infrastructure/windows/hold_hook.h"

namespace tovami::bootstrap {

void UseDesktopHook(HoldHooks& hooks) {
  hooks.StartHoldKeys = [](const std::vector<application::HoldKey>& keys, HoldCallback callback) {
    return windows::StartHoldKeys(keys, std::move(callback));
  };
  hooks.StopHoldKey = [] { windows::StopHold(); };
}

}  // namespace tovami::bootstrap
