/*
 * Compares themes, button faces, the material layer and the panel surface with exact expected
 * values. The face and panel tests draw through a `ui::Offscreen`, whose builder runs again for a
 * new frame, and then read the look kept under the element's key. Hovering and pressing show in
 * the look at once, while a changed field of the builder needs a `Step` first. Each face test step
 * starts from the pointer state that the one before left behind, so their order matters.
 */
#include "desktop/ui/quelmira/quelmira.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tovami::ui::quelmira {
namespace {

using ui::ToString;

// Derived colours are compared as literal strings, so a changed palette entry or mixing ratio
// fails here, in the light or the dark case.
TEST(Quelmira, ThemeDerivesItsColoursExactly) {
  struct Case {
    bool dark;
    const char *hovered, *pressed, *accent_hovered, *accent_pressed;
  };
  for (const Case& c : {Case{false, "#F6F5F5", "#ECECEC", "#E3B602", "#D0A703"},
                        Case{true, "#2B2724", "#332F2C", "#FED11D", "#FED531"}}) {
    const ui::Theme t = Theme(c.dark);
    EXPECT_EQ(ToString(t.surface_hovered), c.hovered);
    EXPECT_EQ(ToString(t.surface_pressed), c.pressed);
    EXPECT_EQ(ToString(t.accent_hovered), c.accent_hovered);
    EXPECT_EQ(ToString(t.accent_pressed), c.accent_pressed);
    EXPECT_EQ(ToString(t.selection), "#FFDA47");
    EXPECT_EQ(t.corner_radius, 10);
    EXPECT_EQ(t.dark, c.dark);
    EXPECT_EQ(t.text, Colors(c.dark).Foreground);
    EXPECT_EQ(t.focus, Colors(c.dark).Ring);
  }
  EXPECT_EQ(ToString(Colors(true).RaisedEdge), "#000000/107");
  EXPECT_EQ(ToString(Colors(false).PanelShadow[1].color), "#14120E/41");
  EXPECT_EQ(Colors(true).Shadow4[1].spread, -8);
}

// Builder whose fields a test alters between frames; a new value takes effect when the next frame
// is built.
struct Faces {
  Material material = kFlat;
  bool primary = false;
  bool fail = false;
  ui::ElementInfo seen;
  void operator()(ui::Frame& f) {
    f.SetTheme(Theme(false));
    auto build = [&] {
      // The key stays "b" whatever the fields say, so hover and press carry over when the face
      // changes.
      ui::Element b = f.Key("b").Button().Size(80, 30);
      primary ? PrimaryFace(f, b) : Face(f, b);
      if (fail) throw std::runtime_error("builder failed");
    };
    // Flat needs no layer, being the material in force outside any `Layer`.
    if (material == kRaised) {
      Layer(kRaised, build);
    } else {
      build();
    }
  }
};

TEST(Quelmira, FacesFollowStateAndMaterial) {
  Faces faces;
  // `faces` is captured by reference, so later assignments reach the builder.
  ui::Offscreen screen(200, 100, [&](ui::Frame& f) { faces(f); });
  const Palette& p = Colors(false);
  auto look = [&] { return screen.Get("b").look; };
  EXPECT_EQ(look().background, p.FlatFace);
  EXPECT_EQ(look().border_color, ui::kTransparent);
  screen.Hover("b");
  EXPECT_EQ(look().background, p.FlatFaceHover);
  screen.Press("b");  // pressed wins over hovered
  EXPECT_EQ(look().background, p.FlatFacePressed);
  screen.Release();

  // The pointer still rests on the button after the release, so the hovered accent is expected,
  // not the resting one.
  faces.primary = true;
  screen.Step();
  EXPECT_EQ(ToString(*look().background), "#E3B602");
  screen.Press("b");
  EXPECT_EQ(ToString(*look().background), "#D5AA03");
  screen.Release();

  faces.material = kRaised;
  screen.Step();
  // A raised primary face is the same hovered and at rest.
  EXPECT_EQ(look().gradient[1].color, p.RaisedPrimaryTo);
  EXPECT_EQ(look().border_color, p.RaisedPrimaryEdge);
  faces.primary = false;
  screen.Step();
  // Still hovered: the lower stop lies halfway between the two resting stops.
  EXPECT_EQ(look().gradient[1].color, ui::Mix(p.RaisedFaceTo, p.RaisedFaceFrom, 0.5f));
  ASSERT_EQ(look().shadows.size(), 3u);
  EXPECT_TRUE(look().shadows[0].inset);
  EXPECT_EQ(look().shadows[0].color, p.RaisedHighlight);
  // Only once the pointer has left does the raised face show its resting gradient.
  screen.Surface().PointerLeave();
  screen.Step();
  EXPECT_EQ(look().gradient[1].color, p.RaisedFaceTo);
  screen.Press("b");
  EXPECT_EQ(look().background, p.RaisedFacePressed);
  EXPECT_EQ(look().shadows.size(), 1u);
}

// An inner layer must give back the material around it, not the base one. The last check would
// read kRaised if a throwing builder left its layer in place.
TEST(Quelmira, LayerIsPoppedWhenItsBuilderThrows) {
  EXPECT_EQ(CurrentMaterial(), kFlat);
  Layer(kRaised, [] {
    EXPECT_EQ(CurrentMaterial(), kRaised);
    Layer(kFlat, [] { EXPECT_EQ(CurrentMaterial(), kFlat); });
    EXPECT_EQ(CurrentMaterial(), kRaised);
  });
  EXPECT_THROW(Layer(kRaised, [] { throw std::runtime_error("builder failed"); }), std::runtime_error);
  EXPECT_EQ(CurrentMaterial(), kFlat);
}

TEST(Quelmira, PanelSurface) {
  ui::Offscreen screen(200, 200, [&](ui::Frame& f) {
    f.SetTheme(Theme(true));
    PanelSurface(f, f.Key("panel").Column().Size(100, 100));
  });
  const ui::Decoration d = screen.Get("panel").look;
  const Palette& p = Colors(true);
  EXPECT_EQ(d.radii.top_left, 28);
  EXPECT_EQ(d.border_color, p.PanelEdge);
  EXPECT_EQ(d.gradient_degrees, 180);
  EXPECT_EQ(d.gradient[0].color, p.PanelFaceFrom);
  EXPECT_EQ(d.text_color, p.Foreground);
  // Asserted rather than expected, since the next line indexes the fourth shadow.
  ASSERT_EQ(d.shadows.size(), 4u);
  EXPECT_EQ(d.shadows[3].blur, 64);
}

}  // namespace
}  // namespace tovami::ui::quelmira
