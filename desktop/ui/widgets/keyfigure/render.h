// The key figure as a toolkit element: a laptop that turns toward the user, opens and zooms
// onto the chosen key, lit in the accent; the drawn key goes down when the user presses it.
#pragma once

#include <cstdint>
#include <string_view>

#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/theme/theme.h"
#include "desktop/ui/widgets/keyfigure/figure.h"
#include "desktop/ui/widgets/keyfigure/picture.h"
#include "platform/ui/ui.h"

namespace tovami::ui::keyfigure {

// The figure's colours from the theme's tokens.
Colors ColorsOf(const theme::Tokens& tokens);

// The figure filling its parent, labelled with the catalogue's text of `labelKey`. Moments are
// nanoseconds since 1970 (0: not set): a new dip moment shrinks the picture once, a new press
// moment presses the chosen key once. A key that `Shows` rejects is drawn unlit, aimed at the
// deck's centre.
platform::ui::Element Render(platform::ui::Frame& f, const copy::Catalog& catalog, std::string_view labelKey,
                             std::string_view keyId, std::int64_t dipMoment, const theme::Tokens& tokens,
                             std::int64_t pressMoment);

// The program's one picture, shared by every figure (on the UI thread).
Picture& ProgramPicture();
// The bitmap that picture hands to the painter.
const platform::ui::Bitmap& ProgramBitmap();

}  // namespace tovami::ui::keyfigure
