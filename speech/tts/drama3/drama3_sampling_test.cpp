#include "speech/tts/drama3/drama3_sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/core/sampling.h"
#include "speech/tts/drama3/drama3_keys_test_util.h"

namespace speech {
namespace {

using namespace drama3_test;

struct CandidateCase {
  const char* name;
  std::vector<float> logits;
  Drama3Sampling sampling;
  std::vector<int32_t> indices;
  std::vector<double> weights;
};

class Drama3SamplingCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Drama3SamplingCandidates, Table) {
  const CandidateCase& c = GetParam();
  const Drama3Candidates got = sampling_candidates(c.logits, c.sampling);
  EXPECT_EQ(got.indices, c.indices);
  ASSERT_EQ(got.weights.size(), c.weights.size());
  for (size_t i = 0; i < c.weights.size(); ++i) EXPECT_NEAR(got.weights[i], c.weights[i], 1e-6) << i;
}

const double e = std::exp(1.0);
const CandidateCase kCandidates[] = {
    // Equal logits keep the lower index first.
    {"two_of_2_5_5_1", std::vector<float>{2, 5, 5, 1}, {1.0f, 2, 1.0f}, {1, 2}, {1, 1}},
    {"top_k_0_greedy", std::vector<float>{2, 5, 5, 1}, {1.0f, 0, 1.0f}, {1}, {1}},
    {"top_k_negative_greedy", {2, 5, 7, 1}, {1.0f, -3, 1.0f}, {2}, {1}},
    {"top_p_0_best_only", {2, 5, 4, 1}, {1.0f, 4, 0.0f}, {1}, {1}},
    {"top_k_past_n", {0, 1}, {1.0f, 10, 1.0f}, {1, 0}, {1, 1 / e}},
    // Probabilities over all logits: 0.5 then 0.5 + 0.184 > 0.6 stops after the first.
    {"top_p_cuts", {std::log(0.5f), std::log(0.184f), std::log(0.316f)}, {1.0f, 3, 0.6f}, {0}, {1}},
    {"top_p_takes_at_limit", {0, 0, std::log(2.0f)}, {1.0f, 3, 0.76f}, {2, 0}, {1, 0.5}},
    {"temperature_halves", {0, 1}, {2.0f, 2, 1.0f}, {1, 0}, {1, std::exp(-0.5)}},
    {"temperature_zero_nearly_greedy", {1.0f, 1.00001f}, {0.0f, 2, 1.0f}, {1, 0}, {1, std::exp(-1.0)}},
};

INSTANTIATE_TEST_SUITE_P(Drama3Sampling, Drama3SamplingCandidates, ::testing::ValuesIn(kCandidates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Drama3Sampling, NonFiniteLogitsRefusedAnywhere) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    try {
      // Far from the best: not a candidate under top_k 1, still refused.
      sampling_candidates(std::vector<float>{5, 1, bad}, {1.0f, 1, 1.0f});
      FAIL();
    } catch (const Error& err) {
      EXPECT_EQ(err.code(), ErrorCode::device);
      EXPECT_EQ(err.parameter(), "");
      EXPECT_EQ(err.message(),
                "the device computed logits that are not finite numbers; run the model on another device or with "
                "another weight type");
    }
  }
}

TEST(Drama3Sampling, TemperatureErrorOnlyBeyondFloat) {
  // A tiny temperature divides by 1e-5 at least.
  EXPECT_NO_THROW(sampling_candidates(std::vector<float>{1e30f, 0}, {1e-10f, 1, 1.0f}));
  try {
    sampling_candidates(std::vector<float>{3e38f, 0}, {0.5f, 1, 1.0f});
    FAIL();
  } catch (const Error& err) {
    EXPECT_EQ(err.code(), ErrorCode::out_of_range);
    EXPECT_EQ(err.parameter(), "temperature");
    EXPECT_EQ(err.message(),
              "the temperature 0.5 pushes the logits beyond the range of a float; give a temperature nearer 1");
  }
}

TEST(Drama3Sampling, DrawIsProportionalAndUOneTakesTheLast) {
  const Drama3Sampling s{1.0f, 2, 1.0f};
  EXPECT_EQ(draw_from_logits(s, std::vector<float>{2, 5, 5, 1}, 0.0), 1);
  EXPECT_EQ(draw_from_logits(s, std::vector<float>{2, 5, 5, 1}, 0.49), 1);
  EXPECT_EQ(draw_from_logits(s, std::vector<float>{2, 5, 5, 1}, 0.51), 2);
  EXPECT_EQ(draw_from_logits(s, std::vector<float>{2, 5, 5, 1}, 1.0), 2);
  EXPECT_EQ(draw_from_logits({1.0f, 0, 1.0f}, std::vector<float>{2, 5, 5, 1}, 1.0), 1);
}

class Drama3SamplingTokens : public ::testing::Test {
 protected:
  fixtures::TempDir dir;
  std::shared_ptr<ModelFile> file = open_keys(dir, keys_writer());
  // The request takes the best two with equal weight; the repeat sampling (top_k 0) the best.
  Drama3Sampler sampler{*file, {1.0f, 2, 1.0f}};
  // Index 0 is the end id; indices 1..8 the semantic ids 300..307.
  static std::vector<float> logits(int best, int second) {
    std::vector<float> l(9, 0.0f);
    l[static_cast<size_t>(best)] = 10;
    l[static_cast<size_t>(second)] = 10;
    return l;
  }
};

TEST_F(Drama3SamplingTokens, ReadsDefaults) {
  const Drama3Sampling d = read_drama3_sampling(*file);
  EXPECT_EQ(d.temperature, 0.8f);
  EXPECT_EQ(d.top_k, 5);
  EXPECT_EQ(d.top_p, 0.9f);
}

TEST_F(Drama3SamplingTokens, RepeatRule) {
  // u 0.9 picks the second candidate (index 4, token 303); the repeat draw takes index 2 (token 301).
  const auto l = logits(2, 4);
  EXPECT_EQ(sampler.draw_token(l, {}, 0.9, 0.0), 303);
  // Within the window of 3: replaced by the alternative.
  EXPECT_EQ(sampler.draw_token(l, {303, 1, 2}, 0.9, 0.0), 301);
  // Seen only before the window: stays.
  EXPECT_EQ(sampler.draw_token(l, {303, 1, 2, 3}, 0.9, 0.0), 303);
  // The alternative may be the same token.
  EXPECT_EQ(sampler.draw_token(l, {301}, 0.0, 0.0), 301);
  // The end id is never replaced.
  const auto end = logits(0, 4);
  EXPECT_EQ(sampler.draw_token(end, {299, 299}, 0.0, 0.0), kEnd);
}

TEST_F(Drama3SamplingTokens, BothDrawsAlwaysTaken) {
  // The alternative draw runs even when unused, so its faults show on every draw.
  fixtures::TempDir other;
  auto w = keys_writer();
  w.set("drama3.repeat.temperature", 1e-6f);
  const auto f = open_keys(other, w);
  const Drama3Sampler s(*f, {1.0f, 2, 1.0f});
  std::vector<float> l(9, 0.0f);
  l[3] = 1e34f;
  EXPECT_THROW(s.draw_token(l, {}, 0.0, 0.0), Error);
}

TEST_F(Drama3SamplingTokens, SameSeedSameTokens) {
  std::mt19937_64 a(7), b(7);
  const auto l = logits(2, 4);
  for (int i = 0; i < 20; ++i) {
    const double ar = uniform_unit(a), am = uniform_unit(a);
    const double br = uniform_unit(b), bm = uniform_unit(b);
    EXPECT_EQ(sampler.draw_token(l, {}, am, ar), sampler.draw_token(l, {}, bm, br));
  }
}

}  // namespace
}  // namespace speech
