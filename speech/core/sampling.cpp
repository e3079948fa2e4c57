/*
 * Turns a generator's raw bits into a number from 0 to 1, picks an index by running share, and
 * writes floats as short text for the temperature error. uniform_unit can round up to exactly 1,
 * and draw_index still has an answer for that: the last index.
 */
#include "speech/core/sampling.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace speech {
namespace {

bool reads_back(const char* text, float value) { return std::strtof(text, nullptr) == value; }

}  // namespace

double uniform_unit(std::mt19937_64& generator) {
  const uint64_t x = generator();
  double d;
  if (x >= (uint64_t{1} << 63)) {
    // The OR keeps the bit shifted out, so halving does not change how the conversion rounds: 2^64
    // - 1 becomes 2^63 - 1, rounds to 2^63 and doubles to 2^64.
    d = static_cast<double>((x >> 1) | (x & 1)) * 2.0;
  } else {
    d = static_cast<double>(x);
  }
  return std::ldexp(d, -64);
}

int32_t draw_index(const std::vector<double>& weights, double u) {
  double sum = 0;
  for (double w : weights) sum += w;
  double total = 0;
  const auto last = static_cast<int32_t>(weights.size()) - 1;
  for (int32_t i = 0; i < last; ++i) {
    total += weights[static_cast<size_t>(i)] / sum;
    if (u < total) return i;
  }
  return last;
}

std::string shortest_float_text(float value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  // Nine significant digits identify any finite float, so the loop ends with a text that reads
  // back.
  for (int precision = 1; precision <= 9; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, static_cast<double>(value));
    if (reads_back(text, value)) break;
  }
  const double magnitude = std::fabs(static_cast<double>(value));
  // 1e+08 is rewritten as 100000000 here, while 1e-05 and 1e+20 lie outside the range and keep
  // their exponent.
  if (std::string(text).find('e') != std::string::npos && magnitude >= 1e-4 && magnitude < 1e17) {
    char fixed[64];
    for (int decimals = 0; decimals <= 20; ++decimals) {
      std::snprintf(fixed, sizeof fixed, "%.*f", decimals, static_cast<double>(value));
      if (reads_back(fixed, value)) return fixed;
    }
  }
  return text;
}

Error temperature_range_error(float temperature) {
  return Error(ErrorCode::out_of_range,
               "the temperature " + shortest_float_text(temperature) +
                   " pushes the logits beyond the range of a float; give a temperature nearer 1",
               "temperature");
}

}  // namespace speech
