/*
 * Pins the timeline sampling, camera, cursor, typing and fitting functions to values worked out by
 * hand. Each case passes its inputs straight in and compares what comes back, so no clock, window
 * or image is involved and no state carries over from one test to the next. EXPECT_EQ demands the
 * exact float, while EXPECT_FLOAT_EQ leaves room for rounding.
 */
#include "desktop/ui/shared/screencast/screencast.h"

#include <gtest/gtest.h>

namespace tovami::ui::screencast {
namespace {

// The two keys at 200 make a jump from 10 to 50; the equal values at 200 and 300 make a hold.
const Timeline<float> kLine = {{100, 0}, {200, 10}, {200, 50}, {300, 50}, {400, 90}};
float MixF(float a, float b, float f) { return Lerp(a, b, f); }

TEST(Screencast, SampleHoldsTheEndsAndEasesEachSegment) {
  struct Case {
    long long ms;
    float want;
  } cases[] = {
      {0, 0},     {100, 0},  // before and at the first key
      {150, 5},              // halfway: eased fraction exactly 0.5
      {125, 0.625f},         // a quarter: 4·0.25³ = 0.0625
      {200, 50},             // at an interior key shared by two keys: the later segment, f = 0
      {250, 50},             // a hold
      {350, 70},  {400, 90}, {1000, 90},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(Sample(kLine, Ms(c.ms), MixF), c.want) << c.ms;
  EXPECT_FLOAT_EQ(EaseInOut(0.75f), 0.9375f);
  EXPECT_FLOAT_EQ(Millis(std::chrono::microseconds(1500)), 1.5f);
  // At half time the eased fraction is 0.5, so zoom and focus each land on their mean.
  const Timeline<Lens> lens = {{0, View(1, 0, 0)}, {100, View(3, 10, 20)}};
  EXPECT_EQ(Sample(lens, Ms(50), MixLens), View(2, 5, 10));
}

TEST(Screencast, ShiftClampsTheFocusAndStagePlacesIt) {
  EXPECT_EQ(Shift(View(1, 10, 290), 560, 300), (Offset{0, 0}));
  // At zoom 2 half the viewport covers 280 / 2 = 140 by 150 / 2 = 75 stage pixels, the nearest the
  // focus may come to an edge. The offset is then (280 - 140) · 2 = 280 and (150 - 75) · 2 = 150.
  EXPECT_EQ(Shift(View(2, 10, 10), 560, 300), (Offset{280, 150}));      // focus held at (140, 75)
  EXPECT_EQ(Shift(View(2, 550, 290), 560, 300), (Offset{-280, -150}));  // at the far edges
  // No clamping here, as 200 exceeds 280 / 1.5 and 112 exceeds 150 / 1.5: (280 - 200) · 1.5 = 120
  // and (150 - 112) · 1.5 = 57.
  EXPECT_EQ(Shift(View(1.5f, 200, 112), 560, 300), (Offset{120, 57}));

  const StageBox box = Stage(560, 300, View(1.5f, 200, 112));
  EXPECT_EQ(box.Scale, 1.5f);
  EXPECT_EQ(box.Place(Pt(200, 112)), Pt(280, 150));  // the focus lands on the centre
  // Scaling leaves the stage's centre in place, so it shows the bare offset (120, 57).
  EXPECT_EQ(box.Place(Pt(280, 150)), Pt(400, 207));
  const StageBox edge = Stage(560, 300, View(2, 10, 10));
  EXPECT_EQ(edge.Place(Pt(0, 0)), Pt(0, 0));  // the camera stops at the corner
}

TEST(Screencast, CursorPressAndRipple) {
  const Timeline<Point> path = {{0, Pt(0, 0)}, {1000, Pt(100, 0)}};
  const Clicks clicks = {Ms(500), Ms(800)};
  Cursor at = CursorAt(path, clicks, Ms(500));
  EXPECT_EQ(at.Position, Pt(50, 0));
  EXPECT_EQ(at.Press, 1);
  EXPECT_EQ(at.Ripple, 0);
  EXPECT_EQ(at.RipplePosition, Pt(50, 0));

  at = CursorAt(path, clicks, Ms(580));
  // The press fades linearly over 160 ms: 1 - 80 / 160.
  EXPECT_FLOAT_EQ(at.Press, 0.5f);
  EXPECT_EQ(at.RipplePosition, Pt(50, 0));  // where the click was, not where the cursor is
  EXPECT_EQ(CursorAt(path, clicks, Ms(660)).Press, 0);
  // The ripple's age runs over 450 ms: 225 / 450.
  EXPECT_FLOAT_EQ(CursorAt(path, clicks, Ms(725)).Ripple, 0.5f);

  at = CursorAt(path, clicks, Ms(820));  // the second click overrides the first
  EXPECT_FLOAT_EQ(at.Press, 1 - 20.0f / 160);
  EXPECT_FLOAT_EQ(at.Ripple, 20.0f / 450);
  EXPECT_EQ(at.RipplePosition, Sample(path, Ms(800), MixPoint));

  at = CursorAt(path, clicks, Ms(1250));
  EXPECT_EQ(at.Press, 0);
  EXPECT_EQ(at.Ripple, -1);  // 450 ms after the last click
  EXPECT_EQ(CursorAt(path, clicks, Ms(499)).Ripple, -1);  // a click later than t does nothing
}

TEST(Screencast, PointerRingAndDip) {
  Tokens tokens;
  tokens.AccentInk = {1, 2, 3, 255};
  Cursor c{Pt(100, 50), 1, -1, Pt(0, 0)};
  PointerParts parts = Pointer(c, tokens);
  EXPECT_FALSE(parts.ring);
  // The arrow is shifted by its origin so that the tip meets the cursor: 100 - 0.2 · 20 = 96, and
  // 50 - 0.1 · 20 = 48 for the top.
  EXPECT_EQ(parts.arrow.Left, 96);
  EXPECT_EQ(parts.arrow.Top, 48);
  EXPECT_EQ(parts.arrow.Size, 20);
  EXPECT_FLOAT_EQ(parts.arrow.Scale, 0.85f);

  c = {Pt(100, 50), 0, 0, Pt(40, 40)};
  parts = Pointer(c, tokens);
  ASSERT_TRUE(parts.ring);
  EXPECT_EQ(parts.ring->Size, 14);
  // The ring is centred on the click and not on the cursor: 40 - 14 / 2 = 33.
  EXPECT_EQ(parts.ring->Left, 33);
  EXPECT_EQ(parts.ring->Radius, 7);
  EXPECT_EQ(parts.ring->Opacity, 1);
  EXPECT_EQ(parts.ring->BorderColor, tokens.AccentInk);
  EXPECT_EQ(parts.arrow.Scale, 1);

  c.Ripple = 0.5f;
  EXPECT_EQ(Pointer(c, tokens).ring->Size, 25);
  EXPECT_EQ(Pointer(c, tokens).ring->Opacity, 0.5f);
}

TEST(Screencast, HeadCountsCodePoints) {
  EXPECT_EQ(Head("把这个 PR", 0), "");
  EXPECT_EQ(Head("把这个 PR", 0.5f), "把这个");
  // Six code points · 0.99 = 5.94, rounded down to 5, so the last one waits for a fraction of 1.
  EXPECT_EQ(Head("把这个 PR", 0.99f), "把这个 P");
  EXPECT_EQ(Head("把这个 PR", 1), "把这个 PR");
  EXPECT_EQ(Head("abc", 0.4f), "a");
}

TEST(Screencast, CoverFillsTheBoxCentred) {
  // The candidate scales are 560 / 800 = 0.7 and 300 / 1000 = 0.3; the larger gives 560 × 700, and
  // (300 - 700) / 2 = -200 centres it.
  EXPECT_EQ(Cover(kBackdropWidth, kBackdropHeight, 560, 300), (Rect{0, -200, 560, 700}));
  EXPECT_EQ(Cover(kBackdropWidth, kBackdropHeight, 340, 500), (Rect{-30, 0, 400, 500}));
}

TEST(Screencast, SpanAndOver) {
  EXPECT_EQ(Span(Ms(1000), Ms(1300), Ms(2100)), 0);
  EXPECT_EQ(Span(Ms(1700), Ms(1300), Ms(2100)), 0.5f);
  EXPECT_EQ(Span(Ms(3000), Ms(1300), Ms(2100)), 1);
  EXPECT_TRUE(Over(Pt(179, 155), Pt(132, 142), 47, 13));  // bounds included
  EXPECT_FALSE(Over(Pt(180, 142), Pt(132, 142), 47, 13));
}

}  // namespace
}  // namespace tovami::ui::screencast
