// The selection-menu settings: the switch of the menu and, while it is on, one switch per
// assistant client the menu may open.
#pragma once

#include <string_view>
#include <vector>

#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::selection {

// The clients offered, in order.
struct ClientRow {
  std::string_view id;
  std::string_view title;
  std::string_view detail;
};
const std::vector<ClientRow>& Clients();

// The rows (the caller draws the card around them).
void Settings(kit::Frame& frame, const runtime::State& state, runtime::Actions& actions, kit::Tokens tokens);

}  // namespace tovami::ui::selection
