// The status header: the product mark and name, a chip that says in one word what the program
// is doing or what stands in its way, and the help button.
#pragma once

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::statusheader {

struct Shown {
  runtime::Key text;  // catalogue key; empty when nothing is shown
  bool shown = false;
  platform::ui::Color colour;
};

// The first rule that holds: capturing, a missing permission, a running session, a model
// being prepared, a model that failed or none was chosen; otherwise nothing.
Shown Status(const runtime::State& state, const theme::Tokens& tokens);

// Sends only `OpenFeedback`.
void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
            const theme::Tokens& tokens);

}  // namespace tovami::ui::statusheader
