/*
 * Measures the integrated loudness of samples and scales them to a target. The measurement filters
 * a double copy of the samples through two biquads in turn, cuts the result into overlapping
 * blocks and averages the block power twice, the second time above a threshold derived from the
 * first average. Normalizing turns the distance to the target into one gain, and the peak limit
 * comes last, so a limited result ends up quieter than the target.
 */
#include "speech/tts/irodori/irodori_loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech {
namespace {

struct Biquad {
  double b0, b1, b2, a1, a2;
};

Biquad normalized(double b0, double b1, double b2, double a0, double a1, double a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Direct form I from a zero state, in place.
void run(const Biquad& f, std::vector<double>& x) {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (double& v : x) {
    const double y = f.b0 * v + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    v = y;
  }
}

const double pi = 3.14159265358979323846;

}  // namespace

double gated_mean_power(const std::vector<LoudnessBlock>& blocks, double a, double b) {
  double sum = 0;
  size_t n = 0;
  for (const LoudnessBlock& block : blocks) {
    if (block.loudness > a && block.loudness > b) {
      sum += block.power;
      ++n;
    }
  }
  return n ? sum / static_cast<double>(n) : 0.0;
}

double integrated_loudness(const std::vector<float>& samples, unsigned rate) {
  const double r = rate;
  std::vector<double> x(samples.begin(), samples.end());
  const auto least = static_cast<size_t>(static_cast<unsigned>(0.5 * r));
  // Half a second is longer than one 0.4 s block, so even an empty input fills a whole block: at
  // 24000 Hz it grows to 12000 samples against a block of 9600.
  if (x.size() < least) x.resize(least, 0.0);

  {
    const double A = std::pow(10.0, 0.1);
    const double w = 2 * pi * 1500 / r;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double sa = 2 * std::sqrt(A) * alpha;
    run(normalized(A * ((A + 1) + (A - 1) * c + sa), -2 * A * ((A - 1) + (A + 1) * c), A * ((A + 1) + (A - 1) * c - sa),
                   (A + 1) - (A - 1) * c + sa, 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - sa),
        x);
  }
  {
    const double w = 2 * pi * 38 / r;
    const double c = std::cos(w);
    const double alpha = std::sin(w);
    run(normalized((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha), x);
  }

  const auto length = static_cast<size_t>(static_cast<unsigned>(0.4 * r));
  const auto step = static_cast<size_t>(static_cast<unsigned>((0.4 * r) * 0.25));
  const size_t n = x.size();
  if (length == 0 || step == 0) return -70.0;
  // Rounds the number of steps after the first block up, and max keeps the unsigned subtraction
  // from wrapping. With 12001 samples at 24000 Hz, length is 9600 and step 2400, so g is 4800,
  // count is 3 and x is padded to 14400.
  const size_t g = step + std::max(n, length) - length - 1;
  const size_t count = g / step + 1;
  x.resize(length + g - g % step, 0.0);
  std::vector<LoudnessBlock> blocks(count);
  for (size_t i = 0; i < count; ++i) {
    double squares = 0;
    for (size_t j = i * step; j < i * step + length; ++j) squares += x[j] * x[j];
    blocks[i].power = squares / (0.4 * r);
    // A silent block has power 0 and so loudness minus infinity, which passes no gate.
    blocks[i].loudness = 10 * std::log10(blocks[i].power) - 0.691;
  }
  const double g1 = gated_mean_power(blocks, -70, -std::numeric_limits<double>::infinity());
  const double threshold = 10 * std::log10(g1) - 0.691 - 10;
  const double g2 = gated_mean_power(blocks, -70, threshold);
  const double result = 10 * std::log10(g2) - 0.691;
  if (!std::isfinite(result) || result < -70) return -70.0;
  return result;
}

std::vector<float> limit_peak(std::vector<float> samples) {
  float peak = 0;
  for (float v : samples) peak = std::max(peak, std::fabs(v));
  if (peak > 1) {
    const float scale = 1 / peak;
    for (float& v : samples) v *= scale;
  }
  return samples;
}

std::vector<float> normalize_loudness(const std::vector<float>& samples, unsigned rate, double target) {
  const double loudness = integrated_loudness(samples, rate);
  // This is 10^(d/20) for a difference of d: going from -26 to -20 gives a gain of about 2.
  const auto gain = static_cast<float>(std::exp((target - loudness) * std::log(10.0) / 20));
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = gain * samples[i];
  return limit_peak(std::move(out));
}

}  // namespace speech
