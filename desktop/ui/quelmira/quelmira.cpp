/*
 * Supplies the colours and shadows of both modes and paints control faces with them. Colors builds
 * the palettes, Theme copies one into a toolkit theme, and Current finds the way back from a
 * frame's dark flag to the same palette, so faces follow the frame's mode. Layer pushes a material
 * on a shared stack that Face and PrimaryFace read when called, so they must run inside its
 * builder to be affected. PanelSurface looks the same under every material.
 */
#include "desktop/ui/quelmira/quelmira.h"

#include <array>

namespace tovami::ui::quelmira {
namespace {

constexpr Color Hex(std::uint32_t rgb) { return Color::Rgb(rgb); }
// Alpha runs from 0 to 255: 13 is about 5 percent.
constexpr Color Hex(std::uint32_t rgb, std::uint8_t a) { return Color::Rgba(rgb, a); }

// Shadows of one set: (x, y, blur, spread, alpha); light sets use #14120E, dark ones black.
ShadowSet Set(std::uint32_t rgb, std::initializer_list<std::array<float, 5>> layers) {
  ShadowSet out;
  for (const auto& l : layers) {
    // Alpha arrives as a float like its neighbours and must fit 0 to 255 for the cast. The final
    // false makes each layer a drop shadow; inner highlights are added separately by the faces.
    out.push_back({l[0], l[1], l[2], l[3], Color::Rgba(rgb, static_cast<std::uint8_t>(l[4])), false});
  }
  return out;
}

Palette Light() {
  Palette p;
  p.Background = Hex(0xFAF8F5);
  p.Foreground = Hex(0x14110F);
  p.Card = Hex(0xFFFFFF);
  p.Primary = Hex(0xFFCC00);
  p.PrimaryForeground = Hex(0x14110F);
  p.Muted = Hex(0xEFECE6);
  p.MutedForeground = Hex(0x6C6660);
  p.Accent = Hex(0xFFF3C2);
  p.AccentForeground = Hex(0x8A6700);
  p.Border = Hex(0xDFDAD3);
  p.Ring = Hex(0xFFCC00);
  p.Faint = Hex(0x988F86);
  p.Success = Hex(0x1F9E5E);
  p.Danger = Hex(0xE03F1F);
  p.Scrim = Hex(0x14110F);
  // Idle, hover and pressed share one colour and differ in alpha: 13, 20 and 28, about 5, 8 and 11
  // percent, so the face tints whatever lies behind it.
  p.FlatFace = Hex(0x14120E, 13);
  p.FlatFaceHover = Hex(0x14120E, 20);
  p.FlatFacePressed = Hex(0x14120E, 28);
  p.RaisedFaceFrom = Hex(0xFFFFFF);
  p.RaisedFaceTo = Hex(0xF4F3F1);
  p.RaisedFacePressed = Hex(0xF0EFED);
  p.RaisedEdge = Hex(0x14120E, 20);
  p.RaisedHighlight = Hex(0xFFFFFF, 242);
  p.RaisedPrimaryFrom = Hex(0xFFD633);
  p.RaisedPrimaryTo = Hex(0xFAC000);
  p.RaisedPrimaryEdge = Hex(0x6E4600, 41);
  p.RaisedPrimaryHighlight = Hex(0xFFFFFF, 128);
  p.PanelFaceFrom = Hex(0xFAF9F8);
  p.PanelFaceTo = Hex(0xF5F5F3);
  p.PanelEdge = Hex(0x14120E, 18);
  p.PanelHighlight = Hex(0xFFFFFF, 204);
  const std::uint32_t s = 0x14120E;
  p.Shadow1 = Set(s, {{0, 1, 0, 0, 10}, {0, 1, 2, 0, 15}});
  // A negative spread shrinks the shadow before blurring: -2 takes 2 units off each side, which
  // keeps the blur mostly below the element.
  p.Shadow2 = Set(s, {{0, 1, 0, 0, 10}, {0, 4, 10, -2, 20}});
  p.Shadow3 = Set(s, {{0, 2, 0, 0, 10}, {0, 10, 24, -4, 26}});
  p.Shadow4 = Set(s, {{0, 4, 0, 0, 10}, {0, 20, 48, -8, 36}});
  p.RaisedShadow = Set(s, {{0, 1, 1, 0, 10}, {0, 2, 6, -1, 20}});
  // Repeats the first layer of RaisedShadow, so pressing drops the wider second layer and the face
  // seems to sink. Change the two together.
  p.RaisedShadowPressed = Set(s, {{0, 1, 1, 0, 10}});
  p.PanelShadow = Set(s, {{0, 1, 2, 0, 15}, {0, 12, 32, -8, 41}, {0, 32, 64, -16, 36}});
  return p;
}

// The primary, ring, faint, success, danger and scrim colours and the raised primary gradient
// equal those in Light, so a change meant for both modes has to be made in both functions.
Palette Dark() {
  Palette p;
  p.Background = Hex(0x090706);
  p.Foreground = Hex(0xFAF8F5);
  p.Card = Hex(0x221E1B);
  p.Primary = Hex(0xFFCC00);
  p.PrimaryForeground = Hex(0x14110F);
  p.Muted = Hex(0x38322E);
  p.MutedForeground = Hex(0xC0B9AF);
  p.Accent = Hex(0x382D0A);
  p.AccentForeground = Hex(0xFFDA47);
  p.Border = Hex(0x322D29);
  p.Ring = Hex(0xFFCC00);
  p.Faint = Hex(0x988F86);
  p.Success = Hex(0x1F9E5E);
  p.Danger = Hex(0xE03F1F);
  p.Scrim = Hex(0x14110F);
  p.FlatFace = Hex(0xFFFFFF, 18);
  p.FlatFaceHover = Hex(0xFFFFFF, 26);
  p.FlatFacePressed = Hex(0xFFFFFF, 33);
  p.RaisedFaceFrom = Hex(0x4D4A47);
  p.RaisedFaceTo = Hex(0x3E3C3A);
  p.RaisedFacePressed = Hex(0x393735);
  p.RaisedEdge = Hex(0x000000, 107);
  p.RaisedHighlight = Hex(0xFFFFFF, 38);
  p.RaisedPrimaryFrom = Hex(0xFFD633);
  p.RaisedPrimaryTo = Hex(0xFAC000);
  p.RaisedPrimaryEdge = Hex(0x000000, 89);
  p.RaisedPrimaryHighlight = Hex(0xFFFFFF, 102);
  p.PanelFaceFrom = Hex(0x3B3938);
  p.PanelFaceTo = Hex(0x363433);
  p.PanelEdge = Hex(0x000000, 102);
  p.PanelHighlight = Hex(0xFFFFFF, 31);
  // Offsets, blur and spread match Light layer by layer; only the base colour and the alphas
  // differ, such as 77 here against 10 there for the first layer of Shadow1.
  const std::uint32_t s = 0x000000;
  p.Shadow1 = Set(s, {{0, 1, 0, 0, 77}, {0, 1, 2, 0, 102}});
  p.Shadow2 = Set(s, {{0, 1, 0, 0, 77}, {0, 4, 10, -2, 128}});
  p.Shadow3 = Set(s, {{0, 2, 0, 0, 77}, {0, 10, 24, -4, 140}});
  p.Shadow4 = Set(s, {{0, 4, 0, 0, 77}, {0, 20, 48, -8, 153}});
  p.RaisedShadow = Set(s, {{0, 1, 1, 0, 51}, {0, 2, 6, -1, 115}});
  p.RaisedShadowPressed = Set(s, {{0, 1, 1, 0, 51}});
  p.PanelShadow = Set(s, {{0, 1, 2, 0, 77}, {0, 12, 32, -8, 128}, {0, 32, 64, -16, 115}});
  return p;
}

// The material stack: UI thread only, so no lock.
std::vector<Material>& Stack() {
  static std::vector<Material> stack;
  return stack;
}

}  // namespace

const Palette& Colors(bool dark) {
  // The first call builds both palettes, whichever mode it asks for. The references stay valid
  // until the program exits.
  static const Palette light = Light();
  static const Palette dark_palette = Dark();
  return dark ? dark_palette : light;
}

// Only the dark flag is read, so colours changed by hand in the frame's theme don't reach the
// faces.
const Palette& Current(const ui::Frame& frame) { return Colors(frame.Theme().dark); }

ui::Theme Theme(bool dark) {
  const Palette& p = Colors(dark);
  ui::Theme t = ui::Theme::Default(dark);
  t.background = p.Background;
  t.surface = p.Card;
  // Mixing towards the foreground works in both modes: the same factor darkens the light card and
  // lightens the dark one.
  t.surface_hovered = ui::Mix(p.Card, p.Foreground, 0.04f);
  t.surface_pressed = ui::Mix(p.Card, p.Foreground, 0.08f);
  t.border = p.Border;
  t.text = p.Foreground;
  t.muted_text = p.MutedForeground;
  t.accent = p.Primary;
  t.accent_hovered = ui::Mix(p.Primary, p.Foreground, 0.12f);
  t.accent_pressed = ui::Mix(p.Primary, p.Foreground, 0.20f);
  t.text_on_accent = p.PrimaryForeground;
  t.danger = p.Danger;
  t.success = p.Success;
  // The one colour not taken from the palette, so it is the same in both modes.
  t.selection = Color::Rgb(0xFFDA47);
  t.focus = p.Ring;
  t.corner_radius = 10;
  return t;
}

// The element is passed by value, yet callers rely on the shadows staying on theirs, so Element
// has to act as a handle. Shadows add up: applying two sets keeps both.
void Apply(ui::Element element, const ShadowSet& shadows) {
  for (const Shadow& s : shadows) element.AddShadow(s);
}

Material CurrentMaterial() { return Stack().empty() ? kFlat : Stack().back(); }

void Layer(Material material, const std::function<void()>& builder) {
  // Pushed before the guard exists, so a failed push pops nothing. With kFlat opened inside
  // kRaised, faces are flat until the inner call ends and raised again after it.
  Stack().push_back(material);
  struct Pop {
    ~Pop() { Stack().pop_back(); }
  } pop;
  // An empty builder is skipped, since calling it would throw; the stack is still popped.
  if (builder) builder();
}

ui::Element Face(ui::Frame& frame, ui::Element element) {
  const Palette& p = Current(frame);
  const bool hovered = element.Hovered(), pressed = element.Pressed();
  if (CurrentMaterial() == kFlat) {
    element.Background(pressed ? p.FlatFacePressed : hovered ? p.FlatFaceHover : p.FlatFace);
    // Same width as the raised border, only invisible, so both materials set an equal edge.
    element.Border(1, ui::kTransparent);
    return element;
  }
  element.Border(1, p.RaisedEdge);
  // Returns before the gradient and highlight, so a pressed face is one plain colour. Pressed wins
  // over hovered.
  if (pressed) {
    element.Background(p.RaisedFacePressed);
    Apply(element, p.RaisedShadowPressed);
    return element;
  }
  // Hover moves the end colour halfway to the start colour: in light, F4F3F1 goes to about FAF9F8,
  // which flattens the gradient.
  const Color to = hovered ? ui::Mix(p.RaisedFaceTo, p.RaisedFaceFrom, 0.5f) : p.RaisedFaceTo;
  element.Gradient(180, {{0, p.RaisedFaceFrom}, {1, to}});
  element.InnerShadow(0, 1, 0, 0, p.RaisedHighlight);
  Apply(element, p.RaisedShadow);
  return element;
}

ui::Element PrimaryFace(ui::Frame& frame, ui::Element element) {
  const Palette& p = Current(frame);
  const bool hovered = element.Hovered(), pressed = element.Pressed();
  if (CurrentMaterial() == kFlat) {
    element.Background(pressed   ? ui::Mix(p.Primary, p.Foreground, 0.18f)
                       : hovered ? ui::Mix(p.Primary, p.Foreground, 0.12f)
                                 : p.Primary);
    element.Border(1, ui::kTransparent);
    return element;
  }
  // From here on hover changes nothing; a raised primary face differs only when pressed, where the
  // gradient's end colour fills it.
  element.Border(1, p.RaisedPrimaryEdge);
  if (pressed) {
    element.Background(p.RaisedPrimaryTo);
    Apply(element, p.RaisedShadowPressed);
    return element;
  }
  element.Gradient(180, {{0, p.RaisedPrimaryFrom}, {1, p.RaisedPrimaryTo}});
  element.InnerShadow(0, 1, 0, 0, p.RaisedPrimaryHighlight);
  Apply(element, p.RaisedShadow);
  return element;
}

ui::Element PanelSurface(ui::Frame& frame, ui::Element element) {
  const Palette& p = Current(frame);
  // Sets its own radius, unlike Face and PrimaryFace, which leave the corners to the caller.
  element.Radius(28).Border(1, p.PanelEdge);
  element.Gradient(180, {{0, p.PanelFaceFrom}, {1, p.PanelFaceTo}});
  element.InnerShadow(0, 1, 0, 0, p.PanelHighlight);
  element.TextColor(p.Foreground);
  Apply(element, p.PanelShadow);
  return element;
}

}  // namespace tovami::ui::quelmira
