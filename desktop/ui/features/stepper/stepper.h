// The step indicator: one dot per step, the current one wide.
#pragma once

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::stepper {

// `current` and `last` are zero-based; there are `last` + 1 dots. A `current` past the last
// step draws every dot as an earlier one.
void Render(platform::ui::Frame& frame, const copy::Catalog& catalog, int current, int last,
            const theme::Tokens& tokens);

}  // namespace tovami::ui::stepper
