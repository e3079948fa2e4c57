// The error rates and latency of a speech bundle, and the bundles the user may switch to.
#pragma once

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::modelchoice {

// Only the languages the bundle has a rate for; the latency only when measured above 0.
void Metrics(platform::ui::Frame& frame, const copy::Catalog& catalog, const theme::Tokens& tokens,
             const runtime::Bundle& bundle);
// Evaluated bundles other than the active one, each with a `UseBundle` button.
void Others(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            const theme::Tokens& tokens);

}  // namespace tovami::ui::modelchoice
