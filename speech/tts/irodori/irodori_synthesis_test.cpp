#include "speech/tts/irodori/irodori_synthesis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace speech {
namespace {

TEST(IrodoriSynthesis, QuietTail) {
  IrodoriTail tail;
  tail.window = 3;
  tail.std_threshold = 0.05f;
  tail.mean_threshold = 0.02f;
  const int32_t d = 2;
  // Six loud frames, then four near zero.
  std::vector<float> latents;
  for (int f = 0; f < 6; ++f) latents.insert(latents.end(), {1.0f + f, -1.0f});
  for (int f = 0; f < 4; ++f) latents.insert(latents.end(), {0.01f, -0.01f});
  EXPECT_EQ(irodori_quiet_frame(tail, latents, 10, d), 6);
  // Frames past the end count as zeros.
  tail.window = 8;
  EXPECT_EQ(irodori_quiet_frame(tail, latents, 10, d), 6);
  // Nothing quiet: every frame kept.
  std::vector<float> loud(20, 3.0f);
  EXPECT_EQ(irodori_quiet_frame(tail, loud, 10, d), 10);
  // Quiet from the start gives 0, which cuts nothing.
  EXPECT_EQ(irodori_quiet_frame(tail, std::vector<float>(20, 0.0f), 10, d), 0);
}

IrodoriGuidance guided() {
  IrodoriGuidance g;
  g.cfg_scale_text = 3;
  g.cfg_scale_speaker = 5;
  g.cfg_min_t = 0.5;
  g.cfg_max_t = 1;
  return g;
}

TEST(IrodoriSynthesis, BranchesOfAStep) {
  const std::vector<IrodoriRemoval> both = irodori_removals(0, 0.9f, guided(), false);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].text && !both[0].speaker && !both[0].caption && !both[0].unscaled);
  EXPECT_EQ(both[0].scale, 3.0f);
  EXPECT_TRUE(!both[1].text && both[1].speaker && !both[1].caption);
  EXPECT_EQ(both[1].scale, 5.0f);
  // Outside the window, and for MeanFlow, a step runs the conditional branch alone.
  EXPECT_TRUE(irodori_removals(0, 0.4f, guided(), false).empty());
  EXPECT_EQ(irodori_removals(0, 0.5f, guided(), false).size(), 2u);
  EXPECT_TRUE(irodori_removals(0, 0.9f, guided(), true).empty());
  IrodoriGuidance none = guided();
  none.cfg_scale_text = none.cfg_scale_speaker = 0;
  EXPECT_TRUE(irodori_removals(0, 0.9f, none, false).empty());
  // Alternating: even steps leave out the text, odd ones the speaker.
  IrodoriGuidance alternating = guided();
  alternating.mode = irodori_mode_alternating;
  for (int32_t step = 0; step < 4; ++step) {
    const std::vector<IrodoriRemoval> r = irodori_removals(step, 0.9f, alternating, false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, step % 2 == 0) << step;
    EXPECT_EQ(r[0].speaker, step % 2 == 1) << step;
    EXPECT_EQ(r[0].scale, step % 2 ? 5.0f : 3.0f);
  }
  // Joint: one branch without anything, the speaker's attention unscaled.
  IrodoriGuidance joint = guided();
  joint.mode = irodori_mode_joint;
  joint.cfg_scale_instructions = 3;
  const std::vector<IrodoriRemoval> j = irodori_removals(1, 0.9f, joint, false);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_TRUE(j[0].text && j[0].speaker && j[0].caption && j[0].unscaled);
  EXPECT_EQ(j[0].scale, 3.0f);
}

TEST(IrodoriSynthesis, GuidedVelocityAndRescale) {
  // c = (1, 2); u1 = (0, 1) at scale 2; u2 = (1, 0) at scale 0.5.
  const std::vector<float> out = {1, 2, 0, 1, 1, 0};
  EXPECT_EQ(combine_irodori_velocity(out, 2, {2, 0.5f}), (std::vector<float>{3, 5}));
  EXPECT_EQ(combine_irodori_velocity(out, 2, {}), (std::vector<float>{1, 2}));
  std::vector<float> v = {1, -2};
  const std::vector<float> x = {0.5f, 0.25f};
  const float t = 0.6f;
  const double u = 1 - static_cast<double>(t);
  const double h = 0.7 * 0.7 * (u * u / (static_cast<double>(t) * t));
  const float T = static_cast<float>((h + 1) / (h / 1.5 + 1));
  const float uf = static_cast<float>(u);
  const std::vector<float> want = {((uf * 1 + 0.5f) * T - 0.5f) / uf, ((uf * -2 + 0.25f) * T - 0.25f) / uf};
  rescale_irodori_velocity(v, x, t, 1.5, 0.7);
  EXPECT_EQ(v, want);
  // k = 1 leaves the velocity as it was.
  std::vector<float> same = {1, -2};
  rescale_irodori_velocity(same, x, t, 1, 0.7);
  EXPECT_NEAR(same[0], 1, 1e-5);
  EXPECT_NEAR(same[1], -2, 1e-5);
}

TEST(IrodoriSynthesis, SpeakerScaleWindow) {
  IrodoriGuidance g;
  EXPECT_FALSE(irodori_scales_speaker(g, 0.9f, 0.999f));
  g.speaker_kv_scale = 2;
  g.speaker_kv_min_t = 0.5f;
  EXPECT_TRUE(irodori_scales_speaker(g, 0.9f, 0.999f));
  EXPECT_TRUE(irodori_scales_speaker(g, 0.5f, 0.999f));
  EXPECT_FALSE(irodori_scales_speaker(g, 0.4f, 0.999f));
  // A min_t above the first time scales every step.
  g.speaker_kv_min_t = 1;
  EXPECT_TRUE(irodori_scales_speaker(g, 0.0f, 0.999f));
}

TEST(IrodoriSynthesis, DecodeWindows) {
  DecodeSchedule s;
  s.context = 25;
  s.frame_seconds = 0.04;
  EXPECT_EQ(s.next_window(0, 500, 0, 0, 0), 12);
  EXPECT_EQ(s.next_window(0, 5, 0, 0, 0), 5);
  EXPECT_EQ(s.next_window(12, 24, 0.48, 0.1, 0.01), 24);
  // Plenty of audio ahead: as much as it covers, up to 48.
  EXPECT_EQ(s.next_window(12, 500, 10, 1, 0.01), 48);
  EXPECT_EQ(s.next_window(12, 30, 10, 1, 0.01), 30);
  // (1 - 0.5 - 0.1) / 0.01 - 50 = -10: too little slack; a fast decoder takes the minimum...
  EXPECT_EQ(s.next_window(12, 500, 1, 0.5, 0.01), 24);
  // ... and a slow one, which falls behind, as much as it may at once.
  EXPECT_EQ(s.next_window(12, 500, 1, 0.5, 0.02), 48);
  // (1.405 - 0.5 - 0.1) / 0.01 - 50 = 30.5: its floor.
  EXPECT_EQ(s.next_window(12, 500, 1.405, 0.5, 0.01), 30);
  // No measured speed yet makes a NaN slack, which takes the last rule.
  EXPECT_EQ(s.next_window(12, 500, 0.1, 0, 0), 24);
}

}  // namespace
}  // namespace speech
