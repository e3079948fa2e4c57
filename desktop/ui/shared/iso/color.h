// The pictures' colours are the toolkit's: straight (not premultiplied) 8-bit channels, with
// its mix and alpha scaling.
#pragma once

#include "platform/ui/color.h"

namespace tovami::ui::iso {

using Color = platform::ui::Color;
using platform::ui::AlphaScale;
using platform::ui::Mix;

}  // namespace tovami::ui::iso
