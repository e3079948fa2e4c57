// The model card of the recognition section and, compact, of the onboarding pages.
#pragma once

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::modelcard {

// `compact` leaves out the reason, the figures and the way back to the recommended bundle.
void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions, bool compact,
            const theme::Tokens& tokens);

}  // namespace tovami::ui::modelcard
