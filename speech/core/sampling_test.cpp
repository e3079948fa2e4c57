/*
 * Pins the sampling helpers on small cases worked by hand: which index a draw lands on, that
 * uniform_unit is the raw output scaled, and how floats are written in the temperature error.
 */
#include "speech/core/sampling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace speech {
namespace {

TEST(Sampling, DrawIndexWalksTheRunningShare) {
  // The running shares are 0.25, 0.5 and 1, and a share must exceed u: 0.49 stops at index 1,
  // while 0.5 goes on to 2.
  EXPECT_EQ(draw_index({1, 1, 2}, 0.49), 1);
  EXPECT_EQ(draw_index({1, 1, 2}, 0.5), 2);
  EXPECT_EQ(draw_index({1, 1, 2}, 0.999999), 2);
  EXPECT_EQ(draw_index({1, 1, 2}, 0.0), 0);
  EXPECT_EQ(draw_index({0, 0, 5}, 0.0), 2);
  EXPECT_EQ(draw_index({3}, 0.0), 0);
  EXPECT_EQ(draw_index({3}, 1.0), 0);
  EXPECT_EQ(draw_index({0.2, 0.3}, 1.0), 1);
}

TEST(Sampling, UniformUnitScalesTheGeneratorOutput) {
  // Equal seeds keep the two generators in step, so x is the raw output that uniform_unit drew
  // from a.
  std::mt19937_64 a(42), b(42);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t x = b();
    const double u = uniform_unit(a);
    EXPECT_EQ(u, std::ldexp(static_cast<double>(x), -64));
    EXPECT_GE(u, 0.0);
    EXPECT_LE(u, 1.0);
  }
}

TEST(Sampling, TemperatureErrorWritesTheShortestText) {
  const Error e = temperature_range_error(0.1f);
  EXPECT_EQ(e.code(), ErrorCode::out_of_range);
  EXPECT_EQ(e.parameter(), "temperature");
  EXPECT_EQ(e.message(), "the temperature 0.1 pushes the logits beyond the range of a float; give a temperature nearer 1");
  EXPECT_EQ(shortest_float_text(1e-5f), "1e-05");
  EXPECT_EQ(shortest_float_text(100000000.0f), "100000000");
  EXPECT_EQ(shortest_float_text(0.7f), "0.7");
  EXPECT_EQ(shortest_float_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(shortest_float_text(std::nanf("")), "null");
  EXPECT_EQ(shortest_float_text(1e20f), "1e+20");
}

}  // namespace
}  // namespace speech
