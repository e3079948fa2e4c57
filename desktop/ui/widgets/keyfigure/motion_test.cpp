#include "desktop/ui/widgets/keyfigure/motion.h"

#include <gtest/gtest.h>

namespace tovami::ui::keyfigure {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT0 = 1'700'000'000'000 * kMs;

TEST(KeyFigureMotion, TracksTurnOpenAndZoom) {
  LocalMotion m;
  motionInput in{kT0, {10, 20}};
  pose p = m.At(in);
  EXPECT_EQ(p.turn, 0);
  EXPECT_EQ(p.dip, 1);
  EXPECT_EQ(p.press, 0);
  EXPECT_EQ(p.focus, (iso::Vec{10, 20, 11.9f}));
  EXPECT_TRUE(m.Moving());
  in.now = kT0 + 800 * kMs;
  p = m.At(in);
  EXPECT_NEAR(p.turn, sample(turnTrack(), 0.8, 0), 1e-6);
  EXPECT_NEAR(p.turn, ease(Ease::InOut, 0.55 / 1.1), 1e-6);
  EXPECT_NEAR(ease(Ease::InOut, 0.5), 0.5, 1e-6);
  EXPECT_GT(ease(Ease::Out, 0.5), 0.5);
  EXPECT_GT(p.open, 0);
  EXPECT_EQ(p.zoom, 0);
  in.now = kT0 + 2200 * kMs;
  p = m.At(in);
  EXPECT_EQ(p.turn, 1);
  EXPECT_EQ(p.open, 1);
  EXPECT_EQ(p.zoom, 1);
  EXPECT_FALSE(m.Moving());
}

TEST(KeyFigureMotion, PressAndDipRestartOnANewMoment) {
  LocalMotion m;
  motionInput in{kT0, {0, 0}};
  in.reducedMotion = false;
  m.At(in);
  in.now = kT0 + 3000 * kMs;
  in.pressMoment = in.now;
  EXPECT_EQ(m.At(in).press, 0);
  in.now += 80 * kMs;
  EXPECT_FLOAT_EQ(m.At(in).press, 1);
  in.now += 700 * kMs;
  EXPECT_EQ(m.At(in).press, 0);  // played once; the same moment does not replay
  in.now += 100 * kMs;
  EXPECT_EQ(m.At(in).press, 0);
  in.pressMoment = in.now;  // a new press starts at the frame that first sees it
  EXPECT_EQ(m.At(in).press, 0);
  in.now += 40 * kMs;
  const float rising = m.At(in).press;
  EXPECT_GT(rising, 0);
  in.pressMoment = in.now;  // another press during the first continues from where it is
  EXPECT_FLOAT_EQ(m.At(in).press, rising);

  in.dipMoment = in.now;
  EXPECT_EQ(m.At(in).dip, 1);
  in.now += 180 * kMs;
  EXPECT_FLOAT_EQ(m.At(in).dip, 0.78f);
  in.now += 500 * kMs;
  EXPECT_EQ(m.At(in).dip, 1);
}

TEST(KeyFigureMotion, FocusGlidesAndReducedMotionTakesTheLastValues) {
  LocalMotion m;
  motionInput in{kT0, {0, 0}};
  m.At(in);
  in.target = {100, 0};
  in.now += 16 * kMs;
  const float early = m.At(in).focus.x;
  EXPECT_GT(early, 0);
  EXPECT_LT(early, 50);
  in.now += 420 * kMs;
  EXPECT_GT(m.At(in).focus.x, 90);
  in.now += 2000 * kMs;
  EXPECT_EQ(m.At(in).focus.x, 100);

  LocalMotion still;
  motionInput r{kT0, {5, 6}, kT0, kT0, true};
  const pose p = still.At(r);
  EXPECT_EQ(p.turn, 1);
  EXPECT_EQ(p.open, 1);
  EXPECT_EQ(p.zoom, 1);
  EXPECT_EQ(p.dip, 1);
  EXPECT_EQ(p.press, 0);
  EXPECT_EQ(p.focus, (iso::Vec{5, 6, 11.9f}));
  EXPECT_FALSE(still.Moving());
}

}  // namespace
}  // namespace tovami::ui::keyfigure
