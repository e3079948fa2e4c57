// Pages of the small windows. Each keeps no state, gives its root the transparent colour and
// lets its block draw its own rounded surface.
#pragma once

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/ui/ui.h"

namespace tovami::ui::guide {
// The keyboard guide for the "keyboard" pane, the permission guide for every other one.
void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
}  // namespace tovami::ui::guide

namespace tovami::ui::trayhint {
// The bubble pointing at the tray icon: down while the icon lies below, else up.
void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
}  // namespace tovami::ui::trayhint

namespace tovami::ui::updatereminder {
void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
}  // namespace tovami::ui::updatereminder

namespace tovami::ui::clipboardaccess {
// The file-access confirmation; the content height it needs, or 0 when nothing is shown.
int Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions);
}  // namespace tovami::ui::clipboardaccess
