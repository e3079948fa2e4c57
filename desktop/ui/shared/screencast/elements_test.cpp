#include "desktop/ui/shared/screencast/elements.h"

#include <gtest/gtest.h>

namespace tovami::ui::screencast {
namespace {

// Where the toolkit draws a point of a w × h box at (0, 0) under a pose (scale about the centre).
tk::Point Drawn(const tk::Pose& pose, float w, float h, tk::Point p) {
  return {w / 2 + (p.x - w / 2) * pose.scale + pose.dx, h / 2 + (p.y - h / 2) * pose.scale + pose.dy};
}

TEST(ScreencastElements, ScalingAboutAnOriginKeepsItFixed) {
  // The stage scaled about its top-left corner by a half covers the top-left quarter.
  tk::Offscreen ui(200, 100, [](tk::Frame& f) {
    tk::Element box = f.Key("box").Box().Absolute(0, 0).Size(200, 100).Background(tk::Color::Rgb(0xff0000));
    Transform(box, 200, 100, 0, 0, 0.5f);
  });
  ui.Step();
  const tk::RgbaImage image = ui.Render();
  EXPECT_EQ(image.At(95, 45), tk::Color::Rgb(0xff0000));
  EXPECT_EQ(image.At(105, 55).a, 0);
  EXPECT_EQ(image.At(2, 2), tk::Color::Rgb(0xff0000));

  // A pop from (0.2, 0): entering and leaving, that point moves only by the enter offset.
  const Transition pop{kPop, {-4, 0.94f}, {0, 0.97f}};
  const tk::Transition t = Ui(pop, 300, 37, 0.2f, 0);
  const tk::Point o{60, 0};
  const tk::Point in = Drawn(t.from, 300, 37, o), out = Drawn(t.to, 300, 37, o);
  EXPECT_NEAR(in.x, 60, 1e-4);
  EXPECT_NEAR(in.y, -4, 1e-4);
  EXPECT_NEAR(out.x, 60, 1e-4);
  EXPECT_NEAR(out.y, 0, 1e-4);
  EXPECT_FLOAT_EQ(t.from.scale, 0.94f);
  EXPECT_FLOAT_EQ(t.from.opacity, 0);
  EXPECT_FLOAT_EQ(t.to.scale, 0.97f);
  // Without an origin the toolkit's own centre scaling is kept.
  EXPECT_EQ(Ui(pop).from, (tk::Pose{0, -4, 0.94f, 0}));
}

}  // namespace
}  // namespace tovami::ui::screencast
