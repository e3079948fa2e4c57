/*
 * Checks the microphone's timing, geometry and drawing. The loop tests compare poses at chosen
 * milliseconds with values worked out by hand, and the geometry test checks the camera's fit
 * against the envelope. The drawing tests record what Capsule and DrawMic emit, compare a finished
 * frame with a reference, and count how often the picture cache passes an image to its sink. Sizes
 * of 160 by 172 are used throughout the drawing tests.
 */
#include "desktop/ui/widgets/usage/mic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "desktop/ui/shared/iso/testing/reference.h"

namespace tovami::ui::usage {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Fixed colours, so that ink comparisons do not depend on an application theme.
iso::Tokens Light() {
  iso::Tokens t;
  t.Card = {255, 255, 255, 255};
  t.CardBorder = {232, 230, 226, 255};
  t.Text = {28, 27, 25, 255};
  t.Faint = {196, 192, 186, 255};
  t.Accent = {227, 182, 2, 255};
  t.AccentInk = {122, 92, 0, 255};
  t.Shade = {20, 18, 10, 255};
  t.PillSurface = {24, 24, 27, 235};
  return t;
}

TEST(MicLoop, PosesThroughTheLoop) {
  // Exact comparison works here because the clamped inputs are exactly 0 or 1 at these times.
  EXPECT_EQ(MicAt(0), (MicPose{-62, -30, 0}));
  EXPECT_EQ(MicAt(2500 * kMs), (MicPose{0, 14, 1}));
  EXPECT_EQ(MicAt(4400 * kMs), MicAt(0));
  EXPECT_EQ(MicAt(-100 * kMs), MicAt(4300 * kMs));
  // The overshoot term is at its full 0.08 at this time, but the tilt is not yet at its highest:
  // Ease is still rising, so the peak comes later, near 1770 ms.
  EXPECT_NEAR(MicAt(1675 * kMs).tilt, 14.77f, 1e-4);
  float best = -100, bestAt = 0;
  for (int ms = 1600; ms <= 2000; ++ms) {
    const float t = MicAt(ms * kMs).tilt;
    if (t > best) best = t, bestAt = float(ms);
  }
  EXPECT_NEAR(best, 15.86f, 0.01f);
  EXPECT_NEAR(bestAt, 1770, 15);
  // From the end of the overshoot to the start of the turn back the tilt has to hold exactly,
  // without drift. The sine at the end is not quite zero in floating point, but its square is too
  // small to change the sum.
  for (int ms : {2000, 2300, 3000, 3400}) EXPECT_EQ(MicAt(ms * kMs).tilt, 14) << ms;
  EXPECT_EQ(PoseFor(1675 * kMs, true), (MicPose{0, 14, 0}));
  EXPECT_EQ(PoseFor(1675 * kMs, false), MicAt(1675 * kMs));
}

// Played once a visit: it ends on the rest pose it reaches in the loop, so the stop does not jump.
TEST(MicLoop, PlayedOnceItEndsOnTheRestPose) {
  // 3399 and 3400 sit on both sides of the exclusive end. The reduced case has a time that would
  // otherwise play, and -1 is a time before the picture showed.
  const struct {
    int ms;
    bool reduced, plays;
  } cases[] = {{0, false, true}, {1675, false, true}, {3399, false, true}, {3400, false, false},
               {60000, false, false}, {0, true, false}, {-1, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ms) + (c.reduced ? " reduced" : ""));
    EXPECT_EQ(MicPlays(c.ms * kMs, c.reduced), c.plays);
    EXPECT_EQ(PlayedPose(c.ms * kMs, c.reduced), c.plays ? MicAt(c.ms * kMs) : MicPose{});
  }
  // The switch is off from 3300 ms, so the whole stretch up to the stop equals the default pose.
  for (int ms = 3300; ms <= 3400; ms += 20) EXPECT_EQ(MicAt(ms * kMs), MicPose{}) << ms;
}

TEST(MicLoop, HeadAndEnvelope) {
  const Head h = HeadOf(0, 0);
  // With no tilt the axis is exactly vertical, since the sine of 0 is 0 and the cosine is 1.
  EXPECT_EQ(h.axis, (iso::Vec{0, 0, 1}));
  EXPECT_NEAR(h.facing.x, std::cos(40 * 3.14159265 / 180), 1e-6);
  EXPECT_NEAR(h.across.Dot(h.axis), 0, 1e-6);
  EXPECT_EQ(h.Ring(16, 15, 9.4f).size(), 16u);
  EXPECT_EQ(h.Barrel(0, 2, 3).Ring.size(), 40u);
  EXPECT_EQ(Envelope().size(), 3024u);
  const iso::Camera cam = Fit(10, 20, 160, 172, 2);
  float minX = 1e9, minY = 1e9, maxY = -1e9;
  for (const iso::Vec& v : Envelope()) {
    const iso::Pt p = cam.Project(v);
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  // The left edge is x plus margin, 10 + 2. The next line checks that the gap above equals the gap
  // below.
  EXPECT_NEAR(minX, 12, 1e-3);
  EXPECT_NEAR(minY - 20, 20 + 172 - maxY, 1e-3);
  EXPECT_TRUE(cam.Sees(h.axis));
}

// The layers' positions along the axis, in the order the capsule draws them.
std::vector<float> LayerOrder(const MicPose& pose) {
  const iso::Ink ink = MicInk(Light());
  const iso::Camera cam = Fit(0, 0, 160, 172, 2);
  const Head h = HeadOf(pose.yaw, pose.tilt);
  iso::Image img;
  img.Resize(160, 172);
  iso::Canvas canvas;
  canvas.Begin(img, {0, 0, 160, 172}, 1);
  std::vector<float> along;
  int dots = 0;
  Capsule(
      canvas,
      [&](const iso::Prism& p, const iso::Palette&, const std::function<void()>& onTop) {
        along.push_back(p.Ring[0].Sub(h.pivot).Dot(h.axis));
        // The holes are drawn from inside this callback, so the recorder has to call it itself
        // when the top face is visible; otherwise the dot count below would stay 0.
        if (onTop && cam.Sees(p.Up)) onTop();
      },
      [&](float, iso::Vec, iso::Vec, iso::Vec, iso::Color) { ++dots; }, pose.on, cam, ink, h);
  EXPECT_EQ(dots, cam.Sees(h.axis) ? 13 : 0);
  return along;
}

TEST(MicDraw, CapsuleLayersFollowTheAxis) {
  const std::vector<float> up = LayerOrder({0, 0, 1});
  ASSERT_EQ(up.size(), 5u);
  EXPECT_TRUE(std::is_sorted(up.begin(), up.end()));  // bottom to top
  EXPECT_NEAR(up.front(), -9, 1e-4);
  // At 150 degrees the axis points downward and away from the camera, so the same five layers have
  // to come in reverse.
  const std::vector<float> away = LayerOrder({0, 150, 1});
  EXPECT_TRUE(std::is_sorted(away.rbegin(), away.rend()));
  const iso::Ink ink = MicInk(Light());
  EXPECT_EQ(ink.Edge, iso::Mix(iso::InkOf(Light()).Edge, Light().Text, 0.30f));
  EXPECT_EQ(ink.Body.Edge, ink.Edge);

  iso::Image img;
  img.Resize(160, 172);
  iso::Canvas canvas;
  canvas.Begin(img, {0, 0, 160, 172}, 1);
  DrawMic(canvas, 0, 0, 160, 172, {0, 14, 1}, ink);
  ASSERT_GT(canvas.Ops().size(), 100u);
  // The first two operations are checked because all the rest is painted over them: the halo on
  // the floor, then the darker disc under the base.
  EXPECT_EQ(canvas.Ops()[0].color, ink.Halo);
  EXPECT_EQ(canvas.Ops()[1].color, ink.Body.Shadow);  // the foot
}

TEST(MicDraw, FrameMatchesTheIndependentRasteriser) {
  iso::Image img;
  img.Resize(160, 172);
  iso::Canvas canvas;
  canvas.SetProcessors(8);
  canvas.Begin(img, {0, 0, 160, 172}, 1);
  // At 2.5 s the head faces the viewer with the switch fully on, so the lit band and the holes are
  // in the frame.
  DrawMic(canvas, 0, 0, 160, 172, MicAt(2500 * kMs), MicInk(Light()));
  canvas.End();
  const auto r = iso::testing::CheckAgainstReference(canvas, img, "mic");
  EXPECT_TRUE(r.ok) << r.output;
}

class Sink : public iso::BitmapSink {
 public:
  void Create(const iso::Image&) override { ++created; }
  void Update(const iso::Image&) override { ++updated; }
  int created = 0, updated = 0;
};

TEST(MicDraw, PictureRedrawsOnlyForNewInput) {
  Sink sink;
  MicPicture pic(sink);
  // Under reduced motion the time does not matter, so this key is the default pose.
  const MicKey still{MicInk(Light()), PoseFor(0, true)};
  EXPECT_TRUE(pic.Show(0, 0, 160, 172, 2, still));
  // 160 * 2 = 320 pixels: the image is sized in pixels, not in view units.
  EXPECT_EQ(pic.Last().width, 320);
  EXPECT_FALSE(pic.Show(0, 0, 160, 172, 2, still));
  EXPECT_EQ(sink.created, 1);
  EXPECT_EQ(sink.updated, 0);
  EXPECT_TRUE(pic.Show(0, 0, 160, 172, 1.5f, still));  // a new size
  EXPECT_EQ(pic.Last().height, 258);
  // The head has not started to move at 100 ms, but its start pose differs from the rest pose in
  // the key before, which is enough for a redraw.
  EXPECT_TRUE(pic.Show(0, 0, 160, 172, 1.5f, {still.ink, MicAt(100 * kMs)}));
  // One for the new size and one for the new pose: after the first image both arrive as updates.
  EXPECT_EQ(sink.updated, 2);
}

}  // namespace
}  // namespace tovami::ui::usage
