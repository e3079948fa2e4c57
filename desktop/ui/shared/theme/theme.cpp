/*
 * Turns the light or dark flag into the full set of interface colours and installs a matching
 * toolkit theme on a frame. `Apply` reads the mode from the frame, resolves the tokens, overlays
 * the design theme, adjusts for high contrast and returns the tokens it adjusted. `Ink` then works
 * on the installed theme for the length of one builder, so it takes the tokens that `Apply`
 * returned.
 */
#include "desktop/ui/shared/theme/theme.h"

#include <cstdlib>

#include "desktop/ui/quelmira/quelmira.h"

namespace tovami::ui::theme {
namespace {

// The fixed colours that differ by mode, as texts parsed once.
struct Fixed {
  // Index 0 is light and index 1 is dark, the order `Resolve` relies on.
  Color warning[2], recording_ink[2], recording_soft[2];
};

Color Parse(const char* text) {
  auto c = ui::ParseColor(text);
  // Constant texts of this file: a failure here is a programming error.
  if (!c) std::abort();
  return *c;
}

const Fixed& FixedColours() {
  // Parsed on the first call only; later calls share the same record.
  static const Fixed f{{Parse("#e6780a"), Parse("#f29233")},
                       {Parse("#0866ff"), Parse("#8bb5ff")},
                       {Parse("#f1f5ff"), Parse("#142441")}};
  return f;
}

}  // namespace

Tokens Resolve(bool dark) {
  const quelmira::Palette& p = quelmira::Colors(dark);
  const Fixed& f = FixedColours();
  const int m = dark ? 1 : 0;
  Tokens t;
  t.Dark = dark;
  t.Canvas = p.Background;
  t.Card = p.Card;
  t.CardBorder = p.Border;
  // Halfway between border and card: in light mode red 0xDF and 0xFF meet at 0xEF.
  t.Hairline = ui::Mix(p.Border, p.Card, 0.5f);
  t.Text = p.Foreground;
  t.Muted = p.MutedForeground;
  t.Subtle = p.Muted;
  t.Faint = p.Faint;
  t.Accent = p.Primary;
  t.AccentText = p.PrimaryForeground;
  t.AccentSoft = p.Accent;
  t.AccentInk = p.AccentForeground;
  t.RecordingInk = f.recording_ink[m];
  t.RecordingSoft = f.recording_soft[m];
  t.OnFill = Color::Rgb(0xFFFFFF);
  t.Live = p.Danger;
  t.LiveSoft = ui::AlphaScale(p.Danger, dark ? 0.16f : 0.14f);
  t.Success = p.Success;
  t.Warning = f.warning[m];
  t.Danger = p.Danger;
  t.Shade = dark ? Color::Rgb(0x000000) : Color::Rgb(0x14110F);
  t.Highlight = ui::AlphaScale(Color::Rgb(0xFFFFFF), dark ? 0.06f : 0.16f);
  t.Scrim = p.Scrim;
  t.PillSurface = ui::AlphaScale(Color::Rgb(0x161410), dark ? 0.96f : 0.94f);
  t.PillText = Color::Rgb(0xFAF8F5);
  t.PillMuted = ui::AlphaScale(Color::Rgb(0xFAF8F5), 0.62f);
  t.PillBorder = dark ? Color::Rgb(0x3A342A) : Color::Rgb(0x2D2820);
  return t;
}

Tokens Apply(ui::Frame& frame) {
  const bool dark = frame.Theme().dark;
  Tokens tokens = Resolve(dark);
  const ui::Theme design = quelmira::Theme(dark);
  // Starts from the frame's own theme so that fields not assigned below, the `dark` flag among
  // them, keep their values.
  ui::Theme t = frame.Theme();
  t.background = design.background;
  t.surface = design.surface;
  t.surface_hovered = design.surface_hovered;
  t.surface_pressed = design.surface_pressed;
  t.border = design.border;
  t.text = design.text;
  t.muted_text = design.muted_text;
  t.accent = design.accent;
  t.accent_hovered = design.accent_hovered;
  t.accent_pressed = design.accent_pressed;
  t.text_on_accent = design.text_on_accent;
  t.danger = design.danger;
  t.success = design.success;
  t.selection = design.selection;
  t.focus = design.focus;
  t.warning = tokens.Warning;
  t.inverse = tokens.Text;
  t.text_on_inverse = tokens.Canvas;
  t.scrollbar = ui::AlphaScale(tokens.Text, 0.28f);
  // Must follow the copies above, since it replaces the selection and scrollbar set there.
  if (dark) {
    t.selection = ui::AlphaScale(tokens.Accent, 0.30f);
    t.scrollbar = ui::AlphaScale(tokens.Text, 0.30f);
  }
  // Runs after both modes are settled, so it strengthens the final colours. The theme's border and
  // muted text are mixed first and then copied into the tokens, which keeps toolkit widgets and
  // custom drawing in step. The returned tokens therefore differ from `Resolve` in these three
  // fields.
  if (frame.Preferences().high_contrast) {
    t.border = ui::Mix(t.border, t.text, 0.45f);
    t.muted_text = ui::Mix(t.muted_text, t.text, 0.40f);
    t.focus.a = 255;
    tokens.CardBorder = t.border;
    tokens.Muted = t.muted_text;
    tokens.Hairline = ui::Mix(tokens.Hairline, t.text, 0.30f);
  }
  t.corner_radius = 10;
  frame.SetTheme(t);
  return tokens;
}

void Ink(ui::Frame& frame, const std::function<void()>& builder, const Tokens& tokens) {
  // `restore` holds a reference to this copy, so it must be declared earlier in order to outlive
  // it.
  const ui::Theme before = frame.Theme();
  ui::Theme t = before;
  t.accent = t.accent_hovered = t.accent_pressed = tokens.Text;
  t.text_on_accent = tokens.Canvas;
  t.surface = ui::kTransparent;
  frame.SetTheme(t);
  struct Restore {
    ui::Frame& f;
    const ui::Theme& t;
    ~Restore() { f.SetTheme(t); }
  } restore{frame, before};
  // Calling an empty std::function would throw, so an empty builder is skipped.
  if (builder) builder();
}

const ui::Motion& StandardMotion() {
  static const ui::Motion motion = ui::Motion::Tween(0.2f, ui::CubicBezier(0.23f, 1, 0.32f, 1));
  return motion;
}

}  // namespace tovami::ui::theme
