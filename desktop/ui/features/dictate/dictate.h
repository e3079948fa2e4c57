// The dictation button: starts or finishes a dictation, live level bars while listening, and
// the hold key's cap.
#pragma once

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::dictate {

// Not while another session step runs, and only with a ready model.
bool Enabled(const runtime::State& state);

void Toggle(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            const theme::Tokens& tokens);

}  // namespace tovami::ui::dictate
