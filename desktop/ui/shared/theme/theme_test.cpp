/*
 * Checks the colour tokens and the toolkit theme installed from them against literal colour texts.
 * The token table is tested directly through `Resolve`, while `ApplyIn` renders a small offscreen
 * frame to see what `Apply` leaves on it under given system preferences. Colours are compared as
 * text, so a failure prints a readable value; an alpha below 255 follows a slash.
 */
#include "desktop/ui/shared/theme/theme.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovami::ui::theme {
namespace {

using ui::ToString;

TEST(Tokens, ResolveGivesTheTableExactly) {
  struct Row {
    const char* name;
    // A pointer to member lets one loop read the same field from both the light and the dark
    // record.
    Color Tokens::*field;
    const char *light, *dark;
  };
  const Row rows[] = {
      {"Canvas", &Tokens::Canvas, "#FAF8F5", "#090706"},
      {"Card", &Tokens::Card, "#FFFFFF", "#221E1B"},
      {"CardBorder", &Tokens::CardBorder, "#DFDAD3", "#322D29"},
      {"Hairline", &Tokens::Hairline, "#EFEDE9", "#2A2622"},
      {"Text", &Tokens::Text, "#14110F", "#FAF8F5"},
      {"Muted", &Tokens::Muted, "#6C6660", "#C0B9AF"},
      {"Subtle", &Tokens::Subtle, "#EFECE6", "#38322E"},
      {"Faint", &Tokens::Faint, "#988F86", "#988F86"},
      {"Accent", &Tokens::Accent, "#FFCC00", "#FFCC00"},
      {"AccentText", &Tokens::AccentText, "#14110F", "#14110F"},
      {"AccentSoft", &Tokens::AccentSoft, "#FFF3C2", "#382D0A"},
      {"AccentInk", &Tokens::AccentInk, "#8A6700", "#FFDA47"},
      {"RecordingInk", &Tokens::RecordingInk, "#0866FF", "#8BB5FF"},
      {"RecordingSoft", &Tokens::RecordingSoft, "#F1F5FF", "#142441"},
      {"OnFill", &Tokens::OnFill, "#FFFFFF", "#FFFFFF"},
      {"Live", &Tokens::Live, "#E03F1F", "#E03F1F"},
      {"LiveSoft", &Tokens::LiveSoft, "#E03F1F/36", "#E03F1F/41"},
      {"Success", &Tokens::Success, "#1F9E5E", "#1F9E5E"},
      {"Warning", &Tokens::Warning, "#E6780A", "#F29233"},
      {"Danger", &Tokens::Danger, "#E03F1F", "#E03F1F"},
      {"Shade", &Tokens::Shade, "#14110F", "#000000"},
      {"Highlight", &Tokens::Highlight, "#FFFFFF/41", "#FFFFFF/15"},
      {"Scrim", &Tokens::Scrim, "#14110F", "#14110F"},
      {"PillSurface", &Tokens::PillSurface, "#161410/240", "#161410/245"},
      {"PillText", &Tokens::PillText, "#FAF8F5", "#FAF8F5"},
      {"PillMuted", &Tokens::PillMuted, "#FAF8F5/158", "#FAF8F5/158"},
      {"PillBorder", &Tokens::PillBorder, "#2D2820", "#3A342A"},
  };
  const Tokens light = Resolve(false), dark = Resolve(true);
  EXPECT_FALSE(light.Dark);
  EXPECT_TRUE(dark.Dark);
  for (const Row& r : rows) {
    // Translucent entries show the scaled alpha after rounding: 0.14 · 255 = 35.7 gives 36, and
    // 0.06 · 255 = 15.3 gives 15.
    EXPECT_EQ(ToString(light.*r.field), r.light) << r.name;
    EXPECT_EQ(ToString(dark.*r.field), r.dark) << r.name;
  }
}

// Copies taken inside the frame callback, so the checks can run once the frame is gone.
struct Seen {
  ui::Theme theme;
  Tokens tokens;
};

Seen ApplyIn(bool dark, bool high_contrast) {
  Seen seen;
  // The callback fills `seen` while the offscreen is being constructed, which is why `seen` can be
  // returned right after it.
  ui::Offscreen screen(50, 50, [&](ui::Frame& f) {
    seen.tokens = Apply(f);
    seen.theme = f.Theme();
  }, ui::SystemPreferences{dark, high_contrast, false});
  return seen;
}

TEST(Tokens, ApplyInstallsTheThemeForEachMode) {
  const Seen light = ApplyIn(false, false), dark = ApplyIn(true, false);
  // 0.28 · 255 = 71.4 gives 71; the dark mode's 0.30 gives 76.5, rounded up to 77.
  EXPECT_EQ(ToString(light.theme.scrollbar), "#14110F/71");
  EXPECT_EQ(ToString(light.theme.selection), "#FFDA47");
  EXPECT_EQ(ToString(dark.theme.scrollbar), "#FAF8F5/77");
  // Dark mode replaces the design's selection with the accent at 30 %, while light mode keeps the
  // design's own colour.
  EXPECT_EQ(ToString(dark.theme.selection), "#FFCC00/77");
  EXPECT_EQ(light.theme.inverse, light.tokens.Text);
  EXPECT_EQ(dark.theme.text_on_inverse, dark.tokens.Canvas);
  EXPECT_EQ(ToString(dark.theme.warning), "#F29233");
  EXPECT_EQ(light.theme.corner_radius, 10);
  EXPECT_TRUE(dark.theme.dark);
}

TEST(Tokens, HighContrastStrengthensBordersAndMutedText) {
  struct Case {
    bool dark;
    const char *border, *muted, *hairline;
  };
  // For the light border, red 0xDF = 223 moves 45 % of the way to the text's 0x14 = 20: 223 -
  // 91.35 = 131.65, rounded to 132 = 0x84. Muted text moves 40 %, from 108 to 73 = 0x49, and the
  // hairline 30 %, from 239 to 173 = 0xAD.
  for (const Case& c : {Case{false, "#84807B", "#494440", "#ADABA8"}, Case{true, "#8C8885", "#D7D2CB", "#686561"}}) {
    const Seen s = ApplyIn(c.dark, true);
    EXPECT_EQ(ToString(s.theme.border), c.border);
    EXPECT_EQ(ToString(s.theme.muted_text), c.muted);
    // Tokens and theme must agree, or custom drawing would show weaker borders than the toolkit's
    // widgets.
    EXPECT_EQ(ToString(s.tokens.CardBorder), c.border);
    EXPECT_EQ(ToString(s.tokens.Muted), c.muted);
    EXPECT_EQ(ToString(s.tokens.Hairline), c.hairline);
    EXPECT_EQ(s.theme.focus.a, 255);
  }
}

TEST(Tokens, InkSwapsTheAccentsAndPutsThemBack) {
  ui::Theme inside, after;
  Tokens tokens;
  ui::Offscreen screen(50, 50, [&](ui::Frame& f) {
    tokens = Apply(f);
    Ink(f, [&] { inside = f.Theme(); }, tokens);
    // Taken before the throwing call, so it shows the restore after a normal return; the accent
    // check below covers the restore after an exception.
    after = f.Theme();
    EXPECT_THROW(Ink(f, [] { throw std::runtime_error("builder failed"); }, tokens), std::runtime_error);
    EXPECT_EQ(f.Theme().accent, tokens.Accent);
  });
  EXPECT_EQ(inside.accent, tokens.Text);
  EXPECT_EQ(inside.accent_pressed, tokens.Text);
  EXPECT_EQ(inside.text_on_accent, tokens.Canvas);
  // Ink also clears the surface, which the accent checks alone would not notice.
  EXPECT_EQ(inside.surface, ui::kTransparent);
  EXPECT_EQ(ToString(after.accent), "#FFCC00");
}

TEST(Tokens, StandardMotion) {
  const ui::Motion& m = StandardMotion();
  EXPECT_FLOAT_EQ(m.duration, 0.2f);
  EXPECT_FALSE(m.spring.has_value());
  EXPECT_EQ(m.delay, 0);
  // cubic-bezier(0.23, 1, 0.32, 1) is past 90 % at half time.
  EXPECT_GT(m.easing(0.5f), 0.9f);
  // Exactly 1 at the end, so an animation finishes on its target value.
  EXPECT_EQ(m.easing(1), 1);
}

}  // namespace
}  // namespace tovami::ui::theme
