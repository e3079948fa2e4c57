// The interface language select: English or simplified Chinese.
#pragma once

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/ui/ui.h"

namespace tovami::ui::uilanguage {

void Picker(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);

}  // namespace tovami::ui::uilanguage
