#include "desktop/ui/widgets/showcase/showcase.h"

#include <gtest/gtest.h>

namespace tovami::ui::showcase {
namespace {

using screencast::Ms;

// A moment that starts a loop: a whole number of 6.4 s periods after 1970.
const support::WallTime kLoopStart{std::chrono::duration_cast<support::WallTime::duration>(kLoop * 270'000'000)};
const std::string kSentence = "把这个 PR merge 到 main 之前，先跑一下 CI。";  // 31 code points

TEST(Showcase, LoopListensTypesThenInserts) {
  Frame f = FrameAt(Looping, kLoopStart, false, {});
  EXPECT_FALSE(f.inserted);
  EXPECT_EQ(f.progress, 0);
  EXPECT_TRUE(f.animating);
  PillContent pill = PillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.key, "listening");
  EXPECT_EQ(pill.typed, "");
  EXPECT_EQ(pill.legend, "Right Ctrl");
  pill = PillOf(f, "", kSentence);  // only the voice mark
  EXPECT_EQ(pill.typed, "");
  EXPECT_EQ(pill.legend, "");

  f = FrameAt(Looping, kLoopStart + Ms(1800), false, {});
  EXPECT_EQ(f.progress, 0.5f);
  EXPECT_EQ(Head(kSentence, f.progress), "把这个 PR merge 到 ");
  pill = PillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.typed, "…merge 到 ");
  EXPECT_EQ(pill.legend, "");

  f = FrameAt(Looping, kLoopStart + Ms(3600), false, {});
  EXPECT_TRUE(f.inserted);
  EXPECT_EQ(f.progress, 1);
  pill = PillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.key, "inserted");
  EXPECT_TRUE(pill.check);

  EXPECT_TRUE(FrameAt(Looping, kLoopStart + Ms(6399), false, {}).inserted);
  EXPECT_FALSE(FrameAt(Looping, kLoopStart + Ms(6400), false, {}).inserted);
}

TEST(Showcase, StillForms) {
  const Frame listening = FrameAt(Listening, kLoopStart + Ms(3000), false, {});
  EXPECT_FALSE(listening.inserted);
  EXPECT_EQ(listening.progress, 0);
  EXPECT_TRUE(listening.animating);  // the voice mark and the caret still move
  EXPECT_EQ(PillOf(listening, "Fn", kSentence).legend, "Fn");
  EXPECT_EQ(PillOf(listening, "Fn", kSentence).typed, "");

  const Frame reduced = FrameAt(Looping, kLoopStart + Ms(1000), true, {});
  EXPECT_EQ(reduced.mode, Inserted);
  EXPECT_TRUE(reduced.inserted);
  EXPECT_FALSE(reduced.animating);
  EXPECT_EQ(ModeOf(Listening, true), Listening);
}

TEST(Showcase, TailKeepsTheLastEightCharacters) {
  EXPECT_EQ(Tail("12345678"), "12345678");
  EXPECT_EQ(Tail("123456789"), "…23456789");
  EXPECT_EQ(Tail("先跑一下 CI。好的"), "…一下 CI。好的");
}

// A word of a spaced script is shown whole or not at all, at either end of what the pill shows.
TEST(Showcase, ThePillShowsWholeWords) {
  EXPECT_EQ(Tail("把这个 PR merge"), "…PR merge");
  EXPECT_EQ(Tail("Let's move the"), "…move the");
  EXPECT_EQ(Tail("the design review"), "…review");              // not "…n review"
  EXPECT_EQ(Tail("supercalifragilistic"), "…gilistic");         // one word wider than the window
  EXPECT_EQ(Tail("先 main 之前，先跑"), "…之前，先跑");          // not "…in 之前，先跑"
  EXPECT_EQ(Tail("先跑一下 CI。好的"), "…一下 CI。好的");        // Han may start anywhere

  const std::string english = "Let's move the design review to Thursday at three.";
  EXPECT_EQ(TypedAt(english, 0.0f), "");
  EXPECT_EQ(TypedAt(english, 0.05f), "");             // "Le" is not shown yet
  EXPECT_EQ(TypedAt(english, 0.25f), "Let's move ");  // "Let's move t" less the part word
  EXPECT_EQ(TypedAt(english, 1.0f), english);
  EXPECT_EQ(TypedAt(kSentence, 0.5f), Head(kSentence, 0.5f));  // ends at a space already
  EXPECT_EQ(TypedAt("把这个 PR merge 到", 0.5f), "把这个 PR ");
}

TEST(Showcase, BreathingLevelsAndGivenLevels) {
  const auto levels = Breathing(kLoopStart + Ms(1234));
  for (float l : levels) {
    EXPECT_GE(l, 0.08f);
    EXPECT_LE(l, 1.0f);
  }
  const auto atEpoch = Breathing(support::WallTime{});  // s = 0: only the per-bar phases remain
  EXPECT_FLOAT_EQ(atEpoch[0], 0.35f);
  EXPECT_NEAR(atEpoch[1], 0.35 + 0.3 * 0.78333 + 0.2 * 0.99166, 1e-4);
  EXPECT_FLOAT_EQ(atEpoch[6], 0.08f);  // -0.02 held at the floor
  EXPECT_NE(Breathing(kLoopStart + Ms(300)), levels);
  const float given[] = {0.5f, 0.25f};
  EXPECT_EQ(FrameAt(Inserted, kLoopStart, false, given).levels, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(FrameAt(Inserted, kLoopStart, false, {}).levels.size(), 9u);
}

TEST(Showcase, CornersShadesAndCaret) {
  const float one[] = {13}, two[] = {13, 13}, four[] = {13, 13, 0, 0};
  EXPECT_EQ(CornersOf(one), (Corners{13, 13, 13, 13}));
  EXPECT_EQ(CornersOf(four), (Corners{13, 13, 0, 0}));
  EXPECT_EQ(CornersOf(two), Corners{});
  EXPECT_EQ(CornersOf({}), Corners{});

  Tokens tokens;
  tokens.Scrim = {10, 20, 30, 200};
  const auto s = Shades(tokens);
  EXPECT_TRUE(s[0].top);
  EXPECT_EQ(s[0].height, 96);
  EXPECT_EQ(s[0].from, (Color{10, 20, 30, 80}));
  EXPECT_EQ(s[0].to, (Color{10, 20, 30, 0}));
  EXPECT_EQ(s[1].height, 240);
  EXPECT_EQ(s[1].to, (Color{10, 20, 30, 90}));

  EXPECT_EQ(CaretOpacity(Ms(0)), 0);
  EXPECT_EQ(CaretOpacity(Ms(275)), 0.5f);
  EXPECT_EQ(CaretOpacity(Ms(550)), 1);
  EXPECT_EQ(CaretOpacity(Ms(825)), 0.5f);
  EXPECT_EQ(CaretOpacity(Ms(1100)), 0);
  EXPECT_EQ(CaretOpacity(Ms(1100 + 550)), 1);
}

}  // namespace
}  // namespace tovami::ui::showcase
