// The design package: the two fixed palettes, the toolkit theme made from them, the control
// and panel faces the widget kit paints with, and the material stack of `Layer`.
#pragma once

#include <functional>
#include <vector>

#include "platform/ui/ui.h"

namespace tovami::ui::quelmira {

namespace ui = platform::ui;
using Color = ui::Color;
// One layer of a box shadow: X, Y, Blur, Spread, Color, Inset.
using Shadow = ui::Shadow;
// Applied first to last.
using ShadowSet = std::vector<Shadow>;

// The kind of surface faces take: flat (also with no layer open) or raised.
enum Material : int { kFlat = 0, kRaised = 1 };

struct Palette {
  Color Background, Foreground, Card, Primary, PrimaryForeground, Muted, MutedForeground, Accent,
      AccentForeground, Border, Ring, Faint, Success, Danger, Scrim;
  Color FlatFace, FlatFaceHover, FlatFacePressed;
  Color RaisedFaceFrom, RaisedFaceTo, RaisedFacePressed, RaisedEdge, RaisedHighlight;
  Color RaisedPrimaryFrom, RaisedPrimaryTo, RaisedPrimaryEdge, RaisedPrimaryHighlight;
  Color PanelFaceFrom, PanelFaceTo, PanelEdge, PanelHighlight;
  ShadowSet Shadow1, Shadow2, Shadow3, Shadow4, RaisedShadow, RaisedShadowPressed, PanelShadow;
};

// The dark palette when `dark`, else the light one; built once, shared read-only.
const Palette& Colors(bool dark);
// The palette of the frame's current toolkit theme.
const Palette& Current(const ui::Frame& frame);

// A new toolkit theme for the mode: the toolkit's default with the design's colours.
ui::Theme Theme(bool dark);

// Faces follow the material of the innermost open `Layer`; each returns the element.
ui::Element Face(ui::Frame& frame, ui::Element element);
ui::Element PrimaryFace(ui::Frame& frame, ui::Element element);
ui::Element PanelSurface(ui::Frame& frame, ui::Element element);

// Runs `builder` with `material` on top of the stack; the entry is removed on every way out,
// an exception included. UI thread only.
void Layer(Material material, const std::function<void()>& builder);
// The innermost open material (flat when none is open).
Material CurrentMaterial();

// Adds each shadow of the set in order: inset ones as inner shadows, the others as drop shadows.
void Apply(ui::Element element, const ShadowSet& shadows);

}  // namespace tovami::ui::quelmira
