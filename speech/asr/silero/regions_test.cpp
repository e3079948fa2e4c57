#include "speech/asr/silero/regions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace speech {
namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kWindow = 512;

// Thresholds 0.5 / 0.35, 250 ms speech, 100 ms silence, 30 ms pad (480 samples).
DetectionOptions options() {
  DetectionOptions o;
  o.threshold = 0.5;
  o.min_speech_duration_ms = 250;
  o.min_silence_duration_ms = 100;
  o.speech_pad_ms = 30;
  o.min_silence_at_max_speech_ms = 98;
  o.neg_threshold_offset = 0.15;
  o.neg_threshold_floor = 0.01;
  return o;
}

// Windows: speech (0.9), silence (0.05) or in between (0.4), in runs.
struct Run {
  float p;
  int windows;
};
std::vector<float> probabilities(const std::vector<Run>& runs) {
  std::vector<float> out;
  for (const Run& r : runs) out.insert(out.end(), r.windows, r.p);
  return out;
}

std::vector<SampleRegion> whole(const std::vector<float>& p, const DetectionOptions& o = options(),
                                int64_t samples = -1) {
  if (samples < 0) samples = static_cast<int64_t>(p.size()) * kWindow;
  return find_regions(p, samples, kRate, kWindow, o);
}

// The stream's way: pieces of windows, advance after each, finish at the end.
std::vector<SampleRegion> streamed(const std::vector<float>& p, const DetectionOptions& o, int64_t samples,
                                   uint32_t seed) {
  RegionTracker tracker(o, kRate, kWindow);
  std::mt19937 random(seed);
  size_t i = 0;
  while (i < p.size()) {
    const size_t n = std::min<size_t>(p.size() - i, random() % 5);
    for (size_t k = 0; k < n; ++k) tracker.add(p[i + k]);
    i += n;
    // The samples pushed so far: the windows seen and up to part of the next.
    const int64_t pushed = std::min<int64_t>(static_cast<int64_t>(i) * kWindow + random() % kWindow, samples);
    tracker.advance(pushed);
  }
  tracker.finish(samples);
  return tracker.regions();
}

TEST(RegionTracker, NoSpeechGivesNoRegion) {
  EXPECT_TRUE(whole(probabilities({{0.05f, 100}})).empty());
  EXPECT_TRUE(whole(probabilities({{0.4f, 100}})).empty());
  EXPECT_TRUE(whole({}).empty());
}

TEST(RegionTracker, PadsASingleSpeechAndEndsAtTheSilence) {
  // Speech from window 10 (5120) to window 30 (15360), then silence.
  const auto regions = whole(probabilities({{0.05f, 10}, {0.9f, 20}, {0.05f, 20}}));
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], SampleRegion(5120 - 480, 15360 + 480));
}

TEST(RegionTracker, SpeechAtSampleZeroStartsAtZeroAndRunningSpeechEndsAtTheAudio) {
  const int64_t samples = 40 * kWindow - 100;
  const auto regions = whole(probabilities({{0.9f, 40}}), options(), samples);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], SampleRegion(0, samples));
}

TEST(RegionTracker, MinimumSpeechIsExclusive) {
  // 256 ms = 4096 samples = 8 windows: a speech of exactly 8 windows is dropped, 9 are kept.
  DetectionOptions o = options();
  o.speech_pad_ms = 0;
  o.min_speech_duration_ms = 256;
  EXPECT_TRUE(whole(probabilities({{0.05f, 4}, {0.9f, 8}, {0.05f, 10}}), o).empty());
  EXPECT_EQ(whole(probabilities({{0.05f, 4}, {0.9f, 9}, {0.05f, 10}}), o).size(), 1u);
  // At the end of the audio too: E - start = 4096 is dropped.
  EXPECT_TRUE(whole(probabilities({{0.05f, 4}, {0.9f, 8}}), o).empty());
}

TEST(RegionTracker, MinimumSilenceEndsTheSpeechAtExactlyItsLength) {
  DetectionOptions o = options();
  o.speech_pad_ms = 0;
  o.min_silence_duration_ms = 96;  // 1536 samples = 3 windows
  // A silence whose last window lies 3 windows after its start ends the speech: two regions.
  auto split = whole(probabilities({{0.9f, 20}, {0.05f, 4}, {0.9f, 20}}), o);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0], SampleRegion(0, 20 * kWindow));
  EXPECT_EQ(split[1].first, 24 * kWindow);
  // One window less and the speech goes on.
  EXPECT_EQ(whole(probabilities({{0.9f, 20}, {0.05f, 3}, {0.9f, 20}}), o).size(), 1u);
}

TEST(RegionTracker, CloseRegionsShareTheGapAndFarOnesGetTheFullPad) {
  DetectionOptions o = options();
  o.min_silence_duration_ms = 0;
  // Raw gap of one window (512 < 960): each side gets 256.
  auto near = whole(probabilities({{0.05f, 10}, {0.9f, 10}, {0.05f, 1}, {0.9f, 10}, {0.05f, 10}}), o);
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0], SampleRegion(10 * kWindow - 480, 20 * kWindow + 256));
  EXPECT_EQ(near[1], SampleRegion(21 * kWindow - 256, 31 * kWindow + 480));
  // Raw gap of three windows (1536): the full 480 on both sides.
  auto far = whole(probabilities({{0.05f, 10}, {0.9f, 10}, {0.05f, 3}, {0.9f, 10}, {0.05f, 10}}), o);
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].second, 20 * kWindow + 480);
  EXPECT_EQ(far[1].first, 23 * kWindow - 480);
}

TEST(RegionTracker, UnlimitedSpeechIsNeverSplit) {
  EXPECT_EQ(whole(probabilities({{0.9f, 20000}})).size(), 1u);
}

TEST(RegionTracker, TooLongSpeechWithoutLongSilenceIsCutWhereItExceeded) {
  DetectionOptions o = options();
  o.speech_pad_ms = 0;
  o.max_speech_duration_s = 1.0;  // max_speech = 16000 - 512 = 15488 samples
  // Window 31 is at 15872, the first beyond 15488 from 0; it is cut there, and the next speech
  // starts at the next window at or above the threshold, window 32.
  auto regions = whole(probabilities({{0.9f, 40}, {0.05f, 10}}), o);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], SampleRegion(0, 31 * kWindow));
  EXPECT_EQ(regions[1].first, 32 * kWindow);
}

TEST(RegionTracker, TooLongSpeechIsCutAtItsLongestSilenceAndGoesOnAfterIt) {
  DetectionOptions o = options();
  o.speech_pad_ms = 0;
  o.min_silence_duration_ms = 1000;
  o.min_silence_at_max_speech_ms = 50;  // 800 samples: silences of 2 windows and more count
  o.max_speech_duration_s = 1.0;
  // Silences of 2 windows at 5..7 and of 3 windows at 12..15, and again 3 windows at 20..23:
  // the cut is at the first of the longest (window 12), the speech goes on from window 15.
  auto regions = whole(probabilities({{0.9f, 5}, {0.05f, 2}, {0.9f, 5}, {0.05f, 3}, {0.9f, 5},
                                      {0.05f, 3}, {0.9f, 20}, {0.05f, 40}}),
                       o);
  ASSERT_GE(regions.size(), 2u);
  EXPECT_EQ(regions[0], SampleRegion(0, 12 * kWindow));
  EXPECT_EQ(regions[1].first, 15 * kWindow);
}

TEST(RegionTracker, AFloorAboveTheThresholdBothContinuesAndStartsASilence) {
  DetectionOptions o = options();
  o.speech_pad_ms = 0;
  o.threshold = 0.5;
  o.neg_threshold_floor = 0.7;
  o.min_silence_duration_ms = 64;  // 2 windows
  // 0.6 is above the threshold and below the floor: each such window ends a silence and starts
  // one, so the silence never grows long enough and the speech runs to the end.
  auto regions = whole(probabilities({{0.9f, 10}, {0.6f, 20}}), o);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], SampleRegion(0, 30 * kWindow));
}

TEST(RegionTracker, OpenRegionTellsWhetherTheSpeechIsCertain) {
  RegionTracker tracker(options(), kRate, kWindow);
  EXPECT_FALSE(tracker.open_region());
  for (int i = 0; i < 10; ++i) tracker.add(0.05f);
  for (int i = 0; i < 4; ++i) tracker.add(0.9f);
  tracker.advance(14 * kWindow);
  ASSERT_TRUE(tracker.open_region());
  EXPECT_EQ(tracker.open_region()->start, 10 * kWindow - 480);
  EXPECT_FALSE(tracker.open_region()->certain);  // 2048 samples, not above 4000
  for (int i = 0; i < 6; ++i) tracker.add(0.9f);
  tracker.advance(20 * kWindow);
  EXPECT_TRUE(tracker.open_region()->certain);
  // Closed by silence but its padded end is still unsettled: pending, so certain.
  for (int i = 0; i < 4; ++i) tracker.add(0.05f);
  tracker.advance(24 * kWindow);
  ASSERT_TRUE(tracker.open_region());
  EXPECT_TRUE(tracker.open_region()->certain);
  EXPECT_TRUE(tracker.regions().empty());
  // Far enough past the raw end, it settles with the full pad.
  for (int i = 0; i < 4; ++i) tracker.add(0.05f);
  tracker.advance(28 * kWindow);
  ASSERT_EQ(tracker.regions().size(), 1u);
  EXPECT_EQ(tracker.regions()[0], SampleRegion(10 * kWindow - 480, 20 * kWindow + 480));
  EXPECT_FALSE(tracker.open_region());
}

// The mend: a whole-recording run settles pending regions by the next start alone, so its
// regions are the stream's, and none ends at sample 0.
TEST(RegionTracker, WholeAndStreamedRunsGiveTheSameRegions) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    DetectionOptions o = options();
    o.min_silence_duration_ms = random() % 200;
    o.speech_pad_ms = random() % 120;
    o.min_speech_duration_ms = random() % 300;
    if (round % 3 == 0) o.max_speech_duration_s = 0.5 + (random() % 30) / 10.0;
    std::vector<float> p;
    while (p.size() < 600) {
      const float level = std::vector<float>{0.05f, 0.4f, 0.9f, 0.3f}[random() % 4];
      p.insert(p.end(), 1 + random() % 25, level);
    }
    const int64_t samples = static_cast<int64_t>(p.size()) * kWindow - static_cast<int64_t>(random() % kWindow);
    const auto expected = whole(p, o, samples);
    ASSERT_EQ(streamed(p, o, samples, round), expected) << "round " << round;
    for (const SampleRegion& r : expected) {
      EXPECT_LT(r.first, r.second);
      EXPECT_GE(r.first, 0);
      EXPECT_LE(r.second, samples);
    }
  }
}

}  // namespace
}  // namespace speech
