// The interface's colour vocabulary (`Tokens`) derived from the design palettes, the toolkit
// theme installed with it every frame, and the standard motion.
#pragma once

#include <functional>

#include "platform/ui/ui.h"

namespace tovami::ui::theme {

namespace ui = platform::ui;
using Color = ui::Color;

struct Tokens {
  bool Dark = false;
  Color Canvas, Card, CardBorder, Hairline, Text, Muted, Subtle, Faint, Accent, AccentText,
      AccentSoft, AccentInk, RecordingInk, RecordingSoft, OnFill, Live, LiveSoft, Success, Warning,
      Danger, Shade, Highlight, Scrim, PillSurface, PillText, PillMuted, PillBorder;
};

// Pure: the same flag always gives the same record.
Tokens Resolve(bool dark);
// Tokens of the frame's current mode; installs the matching toolkit theme on the frame (high
// contrast from the system strengthens borders and muted text).
Tokens Apply(ui::Frame& frame);
// Runs `builder` with the accents replaced by the text colour, then puts the theme back (also
// when the builder throws).
void Ink(ui::Frame& frame, const std::function<void()>& builder, const Tokens& tokens);
// 200 ms, cubic-bezier(0.23, 1, 0.32, 1), no spring, no delay.
const ui::Motion& StandardMotion();

}  // namespace tovami::ui::theme
