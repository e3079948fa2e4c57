// The usage-sharing switch: the stored choice in every frame, a change sent to the shell.
#pragma once

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::usagesharing {

// Nothing unless signed in; disabled while the choice is being read or saved.
void Switch(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

}  // namespace tovami::ui::usagesharing
