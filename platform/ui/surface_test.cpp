/*
 * Checks how animated values, transitions and requests for further frames behave from one frame to
 * the next, in time the test sets itself. Apart from the spring arithmetic, the tests build an
 * Offscreen around a view closure that captures test locals by reference. Construction already
 * runs the view once; a test then changes a local, and Step runs the view again with that many
 * seconds passed. Settle plays on until motion has ended. Results come back through the captured
 * locals, the pixels of Render, or the surface's node map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "platform/ui/node.h"
#include "platform/ui/ui.h"

namespace tovami::platform::ui {
namespace {

TEST(Channels, SpringFromDurationUsesPerceivedDuration) {
  const Spring s = Spring::FromDuration(0.38f, 0.18f);
  EXPECT_NEAR(s.stiffness, 273.4, 0.1);
  EXPECT_NEAR(s.damping, 27.1, 0.05);
  const Spring d = Spring::FromDuration(0.9f, 0);
  EXPECT_NEAR(d.stiffness, 48.74, 0.01);
  EXPECT_NEAR(d.damping, 13.96, 0.01);
}

// Must be declared before the Offscreen whose view captures it, since the view reads target and
// motion and writes value on each run.
struct Probe {
  float target = 0;
  float value = 0;
  Motion motion = Motion::Tween(0.2f, Linear());
};

// A channel has nothing to move from on its first frame, so it takes the target as its value. Only
// a later change of target starts a tween, from the value then held.
TEST(Channels, FirstFrameStartsAtTargetThenTweens) {
  Probe p;
  Offscreen ui(100, 100, [&](Frame& f) { p.value = f.Key("x").Box().Animate("v", p.target, p.motion); });
  EXPECT_EQ(p.value, 0);
  p.target = 10;
  ui.Step(0);  // the change is seen at this frame's time
  ui.Step(0.05);
  // A quarter of the 0.2 s tween has passed, so a linear move from 0 to 10 stands at 2.5. Three
  // more steps of 0.05 s complete it.
  EXPECT_NEAR(p.value, 2.5, 1e-4);
  ASSERT_TRUE(ui.Surface().FrameWanted().has_value());
  ui.Step(0.05);
  ui.Step(0.05);
  ui.Step(0.05);
  EXPECT_EQ(p.value, 10);
  ui.Step(0.05);
  EXPECT_FALSE(ui.Surface().FrameWanted().has_value());
}

TEST(Channels, AHiddenWindowResumesWithoutJumping) {
  Probe p;
  p.motion = Motion::Springy(Spring::FromDuration(0.4f, 0));
  Offscreen ui(100, 100, [&](Frame& f) { p.value = f.Key("x").Box().Animate("v", p.target, p.motion); });
  p.target = 100;
  ui.Step(0);
  ui.Step(1.0 / 60);
  // Taken while the spring is under way, so that the long step below can be shown to move it on,
  // yet not carry it to its target.
  const float before = p.value;
  // Ten seconds without frames advance the spring by one clamped step only.
  ui.Step(10);
  EXPECT_GT(p.value, before);
  EXPECT_LT(p.value, 60);
  ui.Settle();
  EXPECT_EQ(p.value, 100);
}

// With reduced motion a changed target is reached in the same frame, and a track skips to its last
// key: 5, not the -3 in the middle. Nothing is left moving, so no further frame is wanted.
TEST(Channels, ReducedMotionTakesTheLastValue) {
  Probe p;
  Pose pose;
  float track = -1;
  std::uint64_t run = 1;
  Offscreen ui(
      100, 100,
      [&](Frame& f) {
        Element e = f.Key("x").Box();
        p.value = e.Animate("v", p.target, Motion::Springy(Spring{}));
        track = e.Track("t", Keyframes{{0, 0.1f, 0.3f}, {0, -3, 5}, {}}, run);
        e.AnimatePose(Pose{0, p.target, 0.5f, 1}, Motion::Tween(1, Linear()));
        pose = Pose{0, p.target, 0.5f, 1};
      },
      SystemPreferences{false, false, true});
  p.target = 42;
  run = 2;
  ui.Step();
  EXPECT_EQ(p.value, 42);
  EXPECT_EQ(track, 5);
  EXPECT_FALSE(ui.Surface().FrameWanted().has_value());
}

// A new run number restarts a track, but from the value it holds and not from its first key, so
// the picture doesn't jump.
TEST(Channels, TrackRestartsFromTheCurrentValueAndLoopsCount) {
  std::uint64_t run = 1;
  float v = 0, phase = 0;
  Offscreen ui(100, 100, [&](Frame& f) {
    Element e = f.Key("x").Box();
    v = e.Track("shake", Keyframes{{0, 0.1f, 0.2f}, {0, 10, 20}, {}}, run);
    phase = e.Loop("wave", 1.0f);
  });
  ui.Step(0.05);
  EXPECT_NEAR(v, 5, 1e-3);
  for (int i = 0; i < 4; ++i) ui.Step(0.05);  // a frame never advances more than 50 ms
  EXPECT_EQ(v, 20);
  run = 2;  // from 20 back towards 10 then 20
  ui.Step(0);
  EXPECT_EQ(v, 20);
  ui.Step(0.05);
  // Halfway through the first 0.1 s segment, which now leads from 20 to 10 instead of from 0 to
  // 10.
  EXPECT_NEAR(v, 15, 1e-3);
  // The loop ignores the track's restart and counts the whole time: 0.05 + 4 * 0.05 + 0 + 0.05 =
  // 0.3 of its 1 s period.
  EXPECT_NEAR(phase, 0.3, 1e-3);
}

// An element without an exit transition goes in the first frame whose view doesn't name its key,
// even though its channel was declared with a motion. Its id is reported in Removed for that
// frame.
TEST(Channels, StateIsFreedWhenTheKeyDisappears) {
  bool shown = true;
  float v = -1;
  std::uint64_t id = 0;
  Offscreen ui(100, 100, [&](Frame& f) {
    if (!shown) return;
    Element e = f.Key("gone").Box();
    id = e.Id();
    v = e.Animate("v", 7, Motion::Tween(1, Linear()));
  });
  EXPECT_EQ(v, 7);
  shown = false;
  ui.Step();
  EXPECT_EQ(ui.Surface().Removed(), std::vector<std::uint64_t>{id});
  EXPECT_EQ(ui.Find("gone"), nullptr);
}

TEST(Channels, ExitPlaysBeforeRemoval) {
  bool shown = false;
  Offscreen ui(100, 100, [&](Frame& f) {
    f.Root().Children([&] {
      if (!shown) return;
      f.Key("pill").Box().Size(20, 20).Background(Color::Rgb(0xFF0000)).EnterExit(
          Transition{Pose{0, 14, 0.86f, 0}, Pose{0, 10, 0.92f, 0}, Motion::Tween(0.2f, Linear()), true});
    });
  });
  const RgbaImage empty = ui.Render();
  // Counts pixels with some red and some alpha, so a half faded pill still counts. At rest the 20
  // by 20 pill gives exactly 400.
  auto red = [](const RgbaImage& img) {
    int n = 0;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) n += img.pixels[i] > 0 && img.pixels[i + 3] > 0;
    return n;
  };
  shown = true;
  ui.Step();
  ASSERT_NE(ui.Find("pill"), nullptr);
  ui.Settle();
  EXPECT_EQ(red(ui.Render()), 400);
  shown = false;
  ui.Step(0.05);
  // Gone for callers and assistive technology at once, still drawn while it leaves.
  EXPECT_EQ(ui.Find("pill"), nullptr);
  EXPECT_GT(red(ui.Render()), 0);
  EXPECT_TRUE(ui.Surface().FrameWanted().has_value());
  ui.Settle();
  EXPECT_EQ(ui.Render().pixels, empty.pixels);
  EXPECT_FALSE(ui.Surface().FrameWanted().has_value());
}

// In a window cut to its shape an element entering over nothing painted would stay unseen until
// half faded in: it enters opaque, moving as before. One over a painted parent still fades,
// and so does every exit.
TEST(Channels, AWindowCutToItsShapeShowsWhatEntersOverNothingAtOnce) {
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut to its shape" : "translucent");
    bool shown = false;
    std::uint64_t pill = 0, inner = 0;
    const Transition enter{Pose{0, 14, 0.86f, 0}, Pose{0, 10, 0.92f, 0}, Motion::Tween(0.2f, Linear()), true};
    Offscreen ui(100, 100, [&](Frame& f) {
      // The transparent root leaves the pill entering over nothing painted, while the row inside
      // enters over the pill's own background. One frame thus covers both cases.
      f.Root().Background(kTransparent).Children([&] {
        if (!shown) return;
        Element e = f.Key("pill").Box().Size(40, 40).Background(Color::Rgb(0x202020)).EnterExit(enter);
        pill = e.Id();
        e.Children([&] { inner = f.Key("row").Box().Size(20, 20).EnterExit(enter).Id(); });
      });
    });
    ui.Surface().SetCutToShape(cut);
    ui.Step();
    shown = true;
    ui.Step(0.01);
    // The node map still holds elements that are leaving, which Find no longer returns. The
    // reference stays bound to the live map, so later steps show through it.
    auto& nodes = ui.Surface().Internals().node_map;
    ASSERT_TRUE(nodes.count(pill) && nodes.count(inner));
    // The entrance has barely begun: scale is near 0.86 and dy near 14 in both modes, and only the
    // pill's opacity depends on the cut.
    EXPECT_NEAR(nodes.at(pill)->tpose.opacity, cut ? 1 : 0, 0.1);
    EXPECT_LT(nodes.at(pill)->tpose.scale, 0.9);
    EXPECT_GT(nodes.at(pill)->tpose.dy, 12);
    EXPECT_LT(nodes.at(inner)->tpose.opacity, 0.1);
    ui.Settle();
    shown = false;
    for (int i = 0; i < 10; ++i) ui.Step(0.01);
    ASSERT_TRUE(nodes.count(pill));
    // The first of the ten steps starts the exit, so 0.09 s of 0.2 s have played and the opacity
    // is about 0.55, inside the tolerance.
    EXPECT_NEAR(nodes.at(pill)->tpose.opacity, 0.5, 0.06);
  }
}

// An exit without a motion of its own borrows the entrance's, and an exit motion must not alter
// how the element enters.
TEST(Channels, ExitRunsWithItsOwnMotion) {
  struct Case {
    std::optional<Motion> exit;
    double length;  // of the exit, in seconds
  } cases[] = {
      {std::nullopt, 0.2},  // as it entered
      {Motion::Tween(0.16f, Linear()), 0.16},
      {Motion::Tween(0.4f, Linear()), 0.4},
  };
  for (const Case& c : cases) {
    bool shown = true;
    std::uint64_t id = 0;
    Offscreen ui(100, 100, [&](Frame& f) {
      f.Root().Children([&] {
        if (!shown) return;
        id = f.Key("pill")
                 .Box()
                 .Size(20, 20)
                 .EnterExit(Transition{Pose{0, 0, 0.5f, 0}, Pose{0, 0, 0.5f, 0}, Motion::Tween(0.2f, Linear()), true,
                                       c.exit})
                 .Id();
      });
    });
    auto advance = [&](double seconds) {
      // Steps of 10 ms stay below the limit on one frame's advance. Rounding matters because a
      // product such as seconds * 100 can land just under a whole number, and truncation would
      // then lose a step.
      for (int i = 0, n = int(std::lround(seconds * 100)); i < n; ++i) ui.Step(0.01);
    };
    auto& nodes = ui.Surface().Internals().node_map;
    advance(0.1);
    EXPECT_NEAR(nodes.at(id)->tpose.opacity, 0.5, 0.01);  // enters over 0.2 s whatever the exit
    ui.Settle();
    shown = false;
    ui.Step(0.01);  // the exit starts here
    advance(c.length / 2);
    ASSERT_TRUE(nodes.count(id)) << c.length;
    EXPECT_NEAR(nodes.at(id)->tpose.opacity, 0.5, 0.01) << c.length;
    EXPECT_NEAR(nodes.at(id)->tpose.scale, 0.75, 0.01) << c.length;
    // Stops one step short of the end, then goes one step past it. For 0.16 s the element is still
    // there at 0.15 s and gone at 0.17 s.
    advance(c.length / 2 - 0.01);
    EXPECT_TRUE(nodes.count(id)) << c.length;
    advance(0.02);
    EXPECT_FALSE(nodes.count(id)) << c.length;
    EXPECT_FALSE(ui.Surface().FrameWanted().has_value()) << c.length;
  }
}

// An element that leaves in place keeps its place and size in its parent while it plays, and
// what replaces it takes the room at once: the parent is sized by the newcomer alone.
TEST(Channels, AnExitInPlaceTakesNoRoom) {
  bool wide = true;
  std::uint64_t parent = 0, old = 0;
  Offscreen ui(200, 100, [&](Frame& f) {
    f.Root().AlignItems(Align::Start).Children([&] {
      Element row = f.Key("row").Row().Padding({0, 10});
      parent = row.Id();
      row.Children([&] {
        Transition t{Pose{0, 0, 1, 0}, Pose{0, 0, 1, 0}, Motion::Tween(0.2f, Linear()), true};
        t.in_place = true;
        // The key changes along with the size, so these are two elements, one leaving and one
        // entering, and not one element that is resized.
        Element e = f.Key(wide ? "wide" : "narrow").Box().Size(wide ? 60 : 20, 20).EnterExit(t);
        if (wide) old = e.Id();
      });
    });
  });
  ui.Settle();
  auto& nodes = ui.Surface().Internals().node_map;
  const Rect was = nodes.at(old)->box;
  // 60 plus 10 of padding on either side. Once the narrow box alone counts, the row is 20 + 20 =
  // 40 wide, though the old box is still being drawn.
  EXPECT_EQ(nodes.at(parent)->box.w, 80);
  wide = false;
  ui.Step(0.1);
  ASSERT_TRUE(nodes.count(old));
  EXPECT_EQ(nodes.at(parent)->box.w, 40);
  EXPECT_EQ(nodes.at(old)->box, was);
  EXPECT_EQ(ui.Get("row/narrow").bounds.x, was.x);
  ui.Settle();
  EXPECT_FALSE(nodes.count(old));
}

// A frame paced at 30 a second asks for its next one a thirtieth of a second later when only
// loops or requests for an immediate frame want it, and at once while a tween moves.
TEST(Channels, PacedLoopsWaitTheirStepAndTweensDoNot) {
  // The earliest need wins: a paced loop due in 1/30 s comes before a request for 2 s. Pacing only
  // delays what would come sooner than its step, so a request for 0 becomes 1/30 while one for 2 s
  // stands.
  struct Case {
    const char* name;
    float pace;
    bool loop, tween;
    std::optional<double> request;
    std::optional<double> wanted;
  };
  const Case cases[] = {
      {"a loop at the display's rate", 0, true, false, {}, 0.0},
      {"a paced loop", 30, true, false, {}, 1.0 / 30},
      {"a paced request for a frame at once", 30, false, false, 0.0, 1.0 / 30},
      {"a paced frame keeps a later request", 30, false, false, 2.0, 2.0},
      {"a paced loop beside a later request", 30, true, false, 2.0, 1.0 / 30},
      {"a tween beside a paced loop", 30, true, true, {}, 0.0},
      {"nothing wanted", 30, false, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float target = 0;
    Offscreen ui(100, 100, [&](Frame& f) {
      if (c.pace > 0) f.PaceLoops(c.pace);
      Element e = f.Key("x").Box();
      if (c.loop) e.Loop("spin", 1);
      if (c.tween) e.Animate("v", target, Motion::Tween(1, Linear()));
      if (c.request) f.RequestFrame(*c.request);
    });
    // Changed after the constructor's frame, as a tween needs an earlier value to start from. It
    // lasts 1 s so that it is still moving when the wish for a frame is read.
    target = 1;
    ui.Step();
    ui.Step();
    const std::optional<double> wanted = ui.Surface().FrameWanted();
    ASSERT_EQ(wanted.has_value(), c.wanted.has_value());
    if (wanted) {
      EXPECT_DOUBLE_EQ(*wanted, *c.wanted);
    }
  }
}

TEST(Bands, APressMovesTheWindowOnlyOutsideTheControlsInside) {
  Offscreen ui(200, 100, [&](Frame& f) {
    f.Root().Children([&] {
      f.Key("band");
      f.Row().Height(40).MovesWindow().Children([&] {
        f.Key("button");
        f.Button().Size(30, 30);
      });
    });
  });
  ui.Step();
  EXPECT_TRUE(ui.Surface().MovesWindowAt({150, 20}));
  // This point lies in both the band and the button; the control takes precedence, so a press
  // there isn't a window drag.
  EXPECT_FALSE(ui.Surface().MovesWindowAt({10, 10}));   // the button
  EXPECT_FALSE(ui.Surface().MovesWindowAt({150, 70}));  // below the band
}

}  // namespace
}  // namespace tovami::platform::ui
