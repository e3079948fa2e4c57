/*
 * Checks face shading, palette mixing and the inks for both themes. Expected colours are mostly
 * built with the same Mix function, so the tests pin down the weights and the order of mixing; a
 * few literal colours fix the rounding.
 */
#include "desktop/ui/shared/iso/palette.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tovami::ui::iso {
namespace {

const Palette kP{{250, 250, 250, 255}, {40, 40, 60, 255}, {200, 180, 160, 255}, {1, 2, 3, 255}, {9, 9, 9, 128}};

TEST(IsoPalette, FaceFollowsTheNormal) {
  const Camera cam = NewCamera(32, 40, 1, {0, 0, 10, 10}, {});
  EXPECT_EQ(kP.Face(cam, {0, 0, 1}), kP.Top);
  // The light is horizontal, so a vertical normal has dot product 0 and weight one half; the
  // negative z adds no Top.
  EXPECT_EQ(kP.Face(cam, {0, 0, -1}), Mix(kP.Shadow, kP.Lit, 0.5f));
  EXPECT_EQ(kP.Face(cam, cam.Light()), kP.Lit);
  EXPECT_EQ(kP.Face(cam, cam.Light().Scale(-1)), kP.Shadow);
  // Light terms 0.40 and 0.44 fall into the same of the 13 steps.
  auto normalWith = [&](float term) {
    const float d = 2 * term - 1;  // Dot with light
    // The side vector is the light turned by 90° on the ground. Weights d and sqrt(1 - d²) keep
    // the sum at unit length, with z = 0 so that Top stays out.
    const Vec l = cam.Light(), side{-l.y, l.x, 0};
    return l.Scale(d).Add(side.Scale(std::sqrt(1 - d * d)));
  };
  // 0.40 · 12 = 4.8 and 0.44 · 12 = 5.28 both round to 5.
  EXPECT_EQ(kP.Face(cam, normalWith(0.40f)), kP.Face(cam, normalWith(0.44f)));
  EXPECT_EQ(kP.Face(cam, normalWith(0.40f)), Mix(kP.Shadow, kP.Lit, 5.0f / 12));
}

TEST(IsoPalette, MixClampsT) {
  const Palette q{{0, 0, 0, 0}, {255, 255, 255, 255}, {10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}};
  EXPECT_EQ(kP.Mix(q, 0), kP);
  EXPECT_EQ(kP.Mix(q, 1), q);
  EXPECT_EQ(kP.Mix(q, 2), q);
  // Half of 255 is 127.5, which rounds up to 128.
  EXPECT_EQ(Mix({0, 0, 0, 0}, {255, 255, 255, 255}, 0.5f), (Color{128, 128, 128, 128}));
}

TEST(IsoInk, LightAndDarkWeights) {
  Tokens t;
  t.Card = {255, 255, 255, 255};
  t.CardBorder = {230, 230, 230, 255};
  t.Text = {20, 20, 20, 255};
  t.Faint = {180, 180, 180, 255};
  t.Accent = {227, 182, 2, 255};
  t.AccentInk = {120, 90, 0, 255};
  t.Shade = {0, 0, 0, 255};
  const Ink light = InkOf(t);
  EXPECT_EQ(light.Lit.Crease, (Color{120, 90, 0, 128}));
  EXPECT_EQ(light.Body.Top, t.Card);
  EXPECT_EQ(light.Body.Shadow, Mix(t.Card, t.Shade, 0.16f));
  EXPECT_EQ(light.Halo, (Color{0, 0, 0, 20}));  // 0.08 · 255 = 20.4
  EXPECT_FLOAT_EQ(light.Well, 0.10f);
  t.Dark = true;
  const Ink dark = InkOf(t);
  EXPECT_EQ(dark.Top, Mix(t.Card, t.Text, 0.05f));
  EXPECT_EQ(dark.Edge, Mix(t.Faint, t.Card, 0.35f));
  EXPECT_EQ(dark.Halo.a, 56);  // 0.22 · 255 = 56.1
  EXPECT_FLOAT_EQ(dark.Shade, 0.5f);
  EXPECT_EQ(dark.Lit.Top, Mix(dark.Top, t.Accent, 0.24f));
}

}  // namespace
}  // namespace tovami::ui::iso
