// The design tokens the demos read: a `Dark` flag and the theme's 27 colours in its order.
// Stands in for the theme's `Tokens` until the toolkit lands; the fields keep its names so the
// wiring passes them through one by one.
#pragma once

#include "desktop/ui/shared/iso/color.h"

namespace tovami::ui::screencast {

using Color = iso::Color;

struct Tokens {
  bool Dark = false;
  Color Canvas, Card, CardBorder, Hairline, Text, Muted, Subtle, Faint, Accent, AccentText,
      AccentSoft, AccentInk, RecordingInk, RecordingSoft, OnFill, Live, LiveSoft, Success, Warning,
      Danger, Shade, Highlight, Scrim, PillSurface, PillText, PillMuted, PillBorder;
  bool operator==(const Tokens&) const = default;
};

}  // namespace tovami::ui::screencast
