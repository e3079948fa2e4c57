// Integrated loudness after ITU-R BS.1770 (K-weighting, 400 ms blocks, absolute and relative
// gates), the gain to a target loudness, and the peak limit that keeps samples within [-1, 1].
#pragma once

#include <vector>

namespace speech {

struct LoudnessBlock {
  // Mean square of the K-weighted block.
  double power = 0;
  // 10 log10(power) - 0.691.
  double loudness = 0;
};

// LUFS; -70 for silence and for anything that passes no gate.
double integrated_loudness(const std::vector<float>& samples, unsigned rate);
// The samples brought to the target loudness, then peak-limited.
std::vector<float> normalize_loudness(const std::vector<float>& samples, unsigned rate, double target);
// Scaled down so that the largest magnitude is 1 when it is above 1; unchanged otherwise.
std::vector<float> limit_peak(std::vector<float> samples);
// The mean power of the blocks louder than both thresholds (strictly); 0 when none is.
double gated_mean_power(const std::vector<LoudnessBlock>& blocks, double a, double b);

}  // namespace speech
