// The figure as a toolkit element: its tracks and glide on the element's channels, driven by
// the offscreen harness's clock, and what the element tells assistive technology.
#include "desktop/ui/widgets/keyfigure/render.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/ui/shared/copy/keys.h"
#include "desktop/ui/widgets/keyfigure/keys.h"
#include "desktop/ui/widgets/keyfigure/motion.h"

namespace tovami::ui::keyfigure {
namespace {

namespace tk = platform::ui;

// A box whose pose is read every frame with the given target and moments.
struct Rig {
  iso::Pt target{10, 20};
  std::int64_t dip = 0, press = 0;
  Pose seen;
  tk::Offscreen off;
  explicit Rig(tk::SystemPreferences prefs = {})
      : off(200, 120, [this](tk::Frame& f) {
          tk::Element e = f.Key("figure").Box().Fill();
          seen = PoseOf(e, target, dip, press);
        }, prefs) {}
  // Steps the clock in frames of 10 ms.
  void Advance(double seconds) {
    for (int i = 0, n = int(seconds * 100 + 0.5); i < n; ++i) off.Step(0.01);
  }
};

TEST(KeyFigureMotion, TurnOpenAndZoomStartWhenFirstShown) {
  Rig r;  // the harness builds the first frame when made
  r.off.Step(0);
  EXPECT_EQ(r.seen.turn, 0);
  EXPECT_EQ(r.seen.dip, 1);
  EXPECT_EQ(r.seen.press, 0);
  EXPECT_EQ(r.seen.focus, (iso::Vec{10, 20, 11.9f}));
  r.Advance(0.8);
  const tk::Easing inOut = tk::CubicBezier(0.42f, 0, 0.58f, 1);
  EXPECT_NEAR(r.seen.turn, inOut(0.55f / 1.1f), 2e-3);
  EXPECT_NEAR(inOut(0.5f), 0.5f, 1e-3);
  EXPECT_GT(r.seen.open, 0);
  EXPECT_EQ(r.seen.zoom, 0);
  EXPECT_TRUE(r.off.Surface().FrameWanted().has_value());
  r.Advance(1.4);
  EXPECT_EQ(r.seen.turn, 1);
  EXPECT_EQ(r.seen.open, 1);
  EXPECT_EQ(r.seen.zoom, 1);
  r.off.Step();
  EXPECT_FALSE(r.off.Surface().FrameWanted().has_value());
}

TEST(KeyFigureMotion, PressAndDipPlayOncePerMoment) {
  Rig r;
  r.off.Step();
  r.Advance(3);
  r.press = 1'700'000'000'000'000'000;
  r.off.Step(0.01);
  EXPECT_EQ(r.seen.press, 0);  // starts at the frame that first sees the moment
  r.Advance(0.08);
  EXPECT_NEAR(r.seen.press, 1, 1e-4);
  r.Advance(0.7);
  EXPECT_EQ(r.seen.press, 0);
  r.Advance(0.2);
  EXPECT_EQ(r.seen.press, 0);  // the same moment does not play again
  r.press += 5'000'000'000;
  r.off.Step(0.01);
  r.Advance(0.04);
  const float rising = r.seen.press;
  EXPECT_GT(rising, 0);
  EXPECT_LT(rising, 1);
  r.press += 40'000'000;  // another press during the first goes on from where it is
  r.off.Step(0);
  EXPECT_FLOAT_EQ(r.seen.press, rising);

  r.dip = r.press;
  r.off.Step(0.01);
  EXPECT_EQ(r.seen.dip, 1);
  r.Advance(0.18);
  EXPECT_NEAR(r.seen.dip, 0.78f, 1e-4);
  r.Advance(0.44);
  EXPECT_EQ(r.seen.dip, 1);
  r.dip = 0;  // not set: at rest
  r.press = 0;
  r.off.Step(0.01);
  EXPECT_EQ(r.seen.dip, 1);
  EXPECT_EQ(r.seen.press, 0);
}

TEST(KeyFigureMotion, FocusGlidesAndReducedMotionTakesTheLastValues) {
  Rig r;
  r.off.Step();
  r.target = {110, 20};
  r.off.Step(0.01);
  r.off.Step(0.01);
  EXPECT_GT(r.seen.focus.x, 10);
  EXPECT_LT(r.seen.focus.x, 60);
  r.Advance(0.42);
  EXPECT_GT(r.seen.focus.x, 95);
  r.Advance(2);
  EXPECT_NEAR(r.seen.focus.x, 110, 1e-2);

  Rig still(tk::SystemPreferences{false, false, true});
  still.dip = still.press = 1'700'000'000'000'000'000;
  still.off.Step();
  EXPECT_EQ(still.seen.turn, 1);
  EXPECT_EQ(still.seen.open, 1);
  EXPECT_EQ(still.seen.zoom, 1);
  EXPECT_EQ(still.seen.dip, 1);
  EXPECT_EQ(still.seen.press, 0);
  still.target = {50, 60};
  still.off.Step();
  EXPECT_EQ(still.seen.focus, (iso::Vec{50, 60, 11.9f}));
}

TEST(KeyFigureElement, LabelledPictureThatRedrawsOnlyForANewFrame) {
  const copy::Catalog en = copy::For("en");
  bool dark = false;
  tk::Offscreen off(320, 200, [&](tk::Frame& f) {
    f.Key("figure");
    Render(f, en, copy::keys::HoldKeyFigureLabel, "fn", 0, theme::Resolve(dark), 0);
  }, tk::SystemPreferences{false, false, true});
  off.Step();
  const tk::ElementInfo& e = off.Get("figure");
  EXPECT_EQ(e.role, tk::Role::Image);
  EXPECT_EQ(e.name, "Illustration of a laptop keyboard with the dictation key lit");
  EXPECT_EQ(e.look.background, theme::Resolve(false).Card);
  EXPECT_EQ(e.bounds.w, 320);

  tk::RgbaImage first = off.Render();
  const iso::Image* drawn = &ProgramPicture().Last();
  EXPECT_EQ(ProgramPicture().Canvas().Bands(), std::min(8, tk::UsableProcessors()));
  EXPECT_EQ(ProgramBitmap().Width(), 320);
  off.Step();
  (void)off.Render();
  EXPECT_EQ(&ProgramPicture().Last(), drawn) << "an equal frame draws nothing";
  dark = true;
  off.Step();
  tk::RgbaImage second = off.Render();
  EXPECT_NE(&ProgramPicture().Last(), drawn) << "new tokens draw again";
  EXPECT_NE(first.pixels, second.pixels);
  // At twice the scale the picture is drawn at twice the pixels.
  (void)off.Render(2);
  EXPECT_EQ(ProgramBitmap().Width(), 640);
}

}  // namespace
}  // namespace tovami::ui::keyfigure
