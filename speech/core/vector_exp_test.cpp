#include "speech/core/vector_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace speech {
namespace {

std::vector<float> exp_of(std::vector<float> xs) {
  xs.resize((xs.size() + 7) / 8 * 8, 0.0f);
  for (size_t i = 0; i < xs.size(); i += 8) {
    FloatLanes v;
    std::memcpy(&v, xs.data() + i, sizeof v);
    exp_in_place(v);
    std::memcpy(xs.data() + i, &v, sizeof v);
  }
  return xs;
}

// Within a few units in the last place of e^x over the range it keeps, both ends held beyond
// it, and a NaN carried in any lane.
TEST(VectorExp, CloseToExpAndClampedAtTheEnds) {
  std::vector<float> xs;
  for (float x = -87.0f; x <= 88.0f; x += 0.013f) xs.push_back(x);
  for (const float x : {0.0f, -0.0f, 1e-30f, 0.5f * std::log(2.0f), -0.5f * std::log(2.0f), 88.0f}) xs.push_back(x);
  const std::vector<float> got = exp_of(xs);
  for (size_t i = 0; i < xs.size(); ++i) {
    const double want = std::exp(static_cast<double>(xs[i]));
    ASSERT_NEAR(got[i], want, 2e-7 * want) << "x " << xs[i];
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> ends = exp_of({-87.0f, -100.0f, -1e30f, 88.0f, 100.0f, 1e30f, nan, 1.0f});
  EXPECT_EQ(ends[1], ends[0]);
  EXPECT_EQ(ends[2], ends[0]);
  EXPECT_GT(ends[0], 0.0f);
  EXPECT_TRUE(std::isnormal(ends[0]));
  EXPECT_EQ(ends[4], ends[3]);
  EXPECT_EQ(ends[5], ends[3]);
  EXPECT_TRUE(std::isfinite(ends[3]));
  EXPECT_TRUE(std::isnan(ends[6]));
  EXPECT_NEAR(ends[7], std::exp(1.0), 2e-7 * std::exp(1.0));
}

}  // namespace
}  // namespace speech
