// The tray panel: the small window over the notification-area icon.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::menubar {

// The panel keeps nothing of its own; every frame comes from `State`.
struct Panel {
  void Render(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions) const;
};

// The content height for this state: fixed numbers for the fixed rows, and the speech model's
// block as its text lays out, so that a notice of any length fits. The shell sizes the window by it.
int HeightFor(const runtime::State& state, runtime::Actions& actions);
// The model block's share of it, its gap included; 0 once the model is ready.
int ModelBlockHeight(const runtime::State& state, runtime::Actions& actions);

// A low flat button of the bottom rows, keyed by its label.
void FooterButton(platform::ui::Frame& frame, std::string_view icon, std::string_view label,
                  const std::function<void()>& action, const theme::Tokens& tokens);

}  // namespace tovami::ui::menubar
