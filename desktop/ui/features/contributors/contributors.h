// The contributors: a link row with the first avatars overlapping and a count of the rest, and
// the page with every contributor's avatar.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/assets/assets.h"
#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::contributors {

inline constexpr int kRowAvatars = 5;

// One circular avatar with a border in the card's colour, so overlapping ones look cut out.
platform::ui::Element Avatar(platform::ui::Frame& frame, std::string_view login, std::string_view profile,
                             const platform::ui::Bitmap& bitmap, float size, const theme::Tokens& tokens);

// True in the frame the row was clicked. The list defaults to the embedded contributors.
bool Row(platform::ui::Frame& frame, const runtime::State& state, runtime::Actions& actions,
         const theme::Tokens& tokens);
bool Row(platform::ui::Frame& frame, const runtime::State& state, const std::vector<assets::Contributor>& list,
         const theme::Tokens& tokens);

// Opens a profile address in the system browser; the shell passes its checked opener.
using OpenAddress = std::function<void(const std::string&)>;
void Page(platform::ui::Frame& frame, const theme::Tokens& tokens, const OpenAddress& open);
void Page(platform::ui::Frame& frame, const std::vector<assets::Contributor>& list, const theme::Tokens& tokens,
          const OpenAddress& open);

}  // namespace tovami::ui::contributors
