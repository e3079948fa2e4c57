#include "desktop/ui/widgets/showcase/showcase.h"

#include <gtest/gtest.h>

namespace tovami::ui::showcase {
namespace {

using screencast::Ms;

// A moment that starts a loop: a whole number of 6.4 s periods after 1970.
const support::WallTime kLoopStart{std::chrono::duration_cast<support::WallTime::duration>(kLoop * 270'000'000)};
const std::string kSentence = "把这个 PR merge 到 main 之前，先跑一下 CI。";  // 31 code points

TEST(Showcase, LoopListensTypesThenInserts) {
  frame f = frameAt(Looping, kLoopStart, false, {});
  EXPECT_FALSE(f.inserted);
  EXPECT_EQ(f.progress, 0);
  EXPECT_TRUE(f.animating);
  pillContent pill = pillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.key, "listening");
  EXPECT_EQ(pill.typed, "");
  EXPECT_EQ(pill.legend, "Right Ctrl");
  pill = pillOf(f, "", kSentence);  // only the voice mark
  EXPECT_EQ(pill.typed, "");
  EXPECT_EQ(pill.legend, "");

  f = frameAt(Looping, kLoopStart + Ms(1800), false, {});
  EXPECT_EQ(f.progress, 0.5f);
  EXPECT_EQ(head(kSentence, f.progress), "把这个 PR merge 到 ");
  pill = pillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.typed, "…merge 到 ");
  EXPECT_EQ(pill.legend, "");

  f = frameAt(Looping, kLoopStart + Ms(3600), false, {});
  EXPECT_TRUE(f.inserted);
  EXPECT_EQ(f.progress, 1);
  pill = pillOf(f, "Right Ctrl", kSentence);
  EXPECT_EQ(pill.key, "inserted");
  EXPECT_TRUE(pill.check);

  EXPECT_TRUE(frameAt(Looping, kLoopStart + Ms(6399), false, {}).inserted);
  EXPECT_FALSE(frameAt(Looping, kLoopStart + Ms(6400), false, {}).inserted);
}

TEST(Showcase, StillForms) {
  const frame listening = frameAt(Listening, kLoopStart + Ms(3000), false, {});
  EXPECT_FALSE(listening.inserted);
  EXPECT_EQ(listening.progress, 0);
  EXPECT_TRUE(listening.animating);  // the voice mark and the caret still move
  EXPECT_EQ(pillOf(listening, "Fn", kSentence).legend, "Fn");
  EXPECT_EQ(pillOf(listening, "Fn", kSentence).typed, "");

  const frame reduced = frameAt(Looping, kLoopStart + Ms(1000), true, {});
  EXPECT_EQ(reduced.mode, Inserted);
  EXPECT_TRUE(reduced.inserted);
  EXPECT_FALSE(reduced.animating);
  EXPECT_EQ(modeOf(Listening, true), Listening);
}

TEST(Showcase, TailKeepsTheLastEightCharacters) {
  EXPECT_EQ(tail("12345678"), "12345678");
  EXPECT_EQ(tail("123456789"), "…23456789");
  EXPECT_EQ(tail("先跑一下 CI。好的"), "…一下 CI。好的");
}

// A word of a spaced script is shown whole or not at all, at either end of what the pill shows.
TEST(Showcase, ThePillShowsWholeWords) {
  EXPECT_EQ(tail("把这个 PR merge"), "…PR merge");
  EXPECT_EQ(tail("Let's move the"), "…move the");
  EXPECT_EQ(tail("the design review"), "…review");              // not "…n review"
  EXPECT_EQ(tail("supercalifragilistic"), "…gilistic");         // one word wider than the window
  EXPECT_EQ(tail("先 main 之前，先跑"), "…之前，先跑");          // not "…in 之前，先跑"
  EXPECT_EQ(tail("先跑一下 CI。好的"), "…一下 CI。好的");        // Han may start anywhere

  const std::string english = "Let's move the design review to Thursday at three.";
  EXPECT_EQ(typedAt(english, 0.0f), "");
  EXPECT_EQ(typedAt(english, 0.05f), "");             // "Le" is not shown yet
  EXPECT_EQ(typedAt(english, 0.25f), "Let's move ");  // "Let's move t" less the part word
  EXPECT_EQ(typedAt(english, 1.0f), english);
  EXPECT_EQ(typedAt(kSentence, 0.5f), head(kSentence, 0.5f));  // ends at a space already
  EXPECT_EQ(typedAt("把这个 PR merge 到", 0.5f), "把这个 PR ");
}

TEST(Showcase, BreathingLevelsAndGivenLevels) {
  const auto levels = breathing(kLoopStart + Ms(1234));
  for (float l : levels) {
    EXPECT_GE(l, 0.08f);
    EXPECT_LE(l, 1.0f);
  }
  const auto atEpoch = breathing(support::WallTime{});  // s = 0: only the per-bar phases remain
  EXPECT_FLOAT_EQ(atEpoch[0], 0.35f);
  EXPECT_NEAR(atEpoch[1], 0.35 + 0.3 * 0.78333 + 0.2 * 0.99166, 1e-4);
  EXPECT_FLOAT_EQ(atEpoch[6], 0.08f);  // -0.02 held at the floor
  EXPECT_NE(breathing(kLoopStart + Ms(300)), levels);
  const float given[] = {0.5f, 0.25f};
  EXPECT_EQ(frameAt(Inserted, kLoopStart, false, given).levels, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(frameAt(Inserted, kLoopStart, false, {}).levels.size(), 9u);
}

TEST(Showcase, CornersShadesAndCaret) {
  const float one[] = {13}, two[] = {13, 13}, four[] = {13, 13, 0, 0};
  EXPECT_EQ(cornersOf(one), (Corners{13, 13, 13, 13}));
  EXPECT_EQ(cornersOf(four), (Corners{13, 13, 0, 0}));
  EXPECT_EQ(cornersOf(two), Corners{});
  EXPECT_EQ(cornersOf({}), Corners{});

  Tokens tokens;
  tokens.Scrim = {10, 20, 30, 200};
  const auto s = shades(tokens);
  EXPECT_TRUE(s[0].top);
  EXPECT_EQ(s[0].height, 96);
  EXPECT_EQ(s[0].from, (Color{10, 20, 30, 80}));
  EXPECT_EQ(s[0].to, (Color{10, 20, 30, 0}));
  EXPECT_EQ(s[1].height, 240);
  EXPECT_EQ(s[1].to, (Color{10, 20, 30, 90}));

  EXPECT_EQ(caretOpacity(Ms(0)), 0);
  EXPECT_EQ(caretOpacity(Ms(275)), 0.5f);
  EXPECT_EQ(caretOpacity(Ms(550)), 1);
  EXPECT_EQ(caretOpacity(Ms(825)), 0.5f);
  EXPECT_EQ(caretOpacity(Ms(1100)), 0);
  EXPECT_EQ(caretOpacity(Ms(1100 + 550)), 1);
}

}  // namespace
}  // namespace tovami::ui::showcase
