// The scene card: which writing scene polishing will use here, where that came from, and a
// select that fixes the scene for this application or site.
#pragma once

#include <string_view>

#include "core/domain/scene.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::scene {

struct Look {
  std::string_view key;  // catalogue key of the name
  std::string_view icon;
};
// Chat for any value that is not one of the others.
Look LookOf(const domain::Scene& scene);
// Whether the card is drawn at all.
bool Shown(const runtime::State& state);
// The popup's scroll height for the larger room `s` above or below the card.
float PopupHeight(float s);

void Card(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
          const theme::Tokens& tokens);

}  // namespace tovami::ui::scene
