// The permission blocks: one permission's status line and request button, whether any is
// missing, and the content of the guide window shown beside the system settings.
#pragma once

#include <string_view>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::permissions {

using Kind = int;
inline constexpr Kind kMicrophone = 0;
inline constexpr Kind kAccessibility = 1;

// Either permission is anything but "granted".
bool Missing(const runtime::State& state);

void Status(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions, Kind kind,
            const theme::Tokens& tokens);
// Nothing once granted; a blocked permission sends the user to the system settings instead.
void Request(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions, Kind kind,
             std::string_view label, bool primary, const theme::Tokens& tokens);
void Guide(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
           const theme::Tokens& tokens);
// The tile the user drags into the system list.
void AppTile(platform::ui::Frame& frame, const copy::Catalog& catalog, const runtime::Guide& guide,
             const theme::Tokens& tokens);

}  // namespace tovami::ui::permissions
