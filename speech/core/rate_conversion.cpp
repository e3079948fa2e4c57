/*
 * Each output sample is a windowed-sinc weighted sum of the input samples around its position in
 * the input. Input is buffered under absolute indices, and an output is produced once its whole
 * kernel span has arrived, so the split into pieces does not change the result. Push as often as
 * needed, then flush once: flushing treats everything past the end as silence.
 */
#include "speech/core/rate_conversion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace speech {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Zero crossings of the kernel on each side, at the lower of the two rates.
constexpr double kZeroCrossings = 16;

// The factor cutoff offsets the wider kernel used when the rate goes down, keeping the gain near
// one. At x = 0 the sinc is set to its limit, avoiding 0 / 0.
double kernel(double x, double cutoff, double half_width) {
  if (std::fabs(x) >= half_width) return 0;
  const double arg = kPi * cutoff * x;
  const double sinc = arg == 0 ? 1.0 : std::sin(arg) / arg;
  // Blackman window over the kernel's span.
  const double w = 0.42 + 0.5 * std::cos(kPi * x / half_width) + 0.08 * std::cos(2 * kPi * x / half_width);
  return cutoff * sinc * w;
}

}  // namespace

StreamRateConverter::StreamRateConverter(int32_t source_rate, int32_t target_rate) {
  const std::string head =
      "cannot resample from " + std::to_string(source_rate) + " Hz to " + std::to_string(target_rate) + " Hz";
  if (source_rate < 1 || target_rate < 1) {
    throw std::invalid_argument(head + ": a sample rate is a positive number of Hz; give the rate the audio was "
                                       "recorded at");
  }
  // For 44100 to 48000 Hz, g is 300 and the terms are 147 and 160.
  const int64_t g = std::gcd(static_cast<int64_t>(source_rate), static_cast<int64_t>(target_rate));
  source_term_ = source_rate / g;
  target_term_ = target_rate / g;
  if (source_term_ > 4096 || target_term_ > 4096) {
    throw std::invalid_argument(head + ": their ratio in lowest terms, " + std::to_string(source_term_) + ":" +
                                std::to_string(target_term_) +
                                ", has a term above 4096; convert the audio to a common rate such as 16000, "
                                "44100 or 48000 Hz first");
  }
  same_ = source_term_ == target_term_;
  // Going down, the cutoff falls to the target's band to limit aliasing: 48000 to 16000 Hz gives
  // 1/3 and a half width of 48 input samples.
  cutoff_ = std::min(1.0, static_cast<double>(target_term_) / static_cast<double>(source_term_));
  half_width_ = kZeroCrossings / cutoff_;
}

// Zero stands in for input before the start or past the end. Dropped samples would read as zero
// too, so emit must keep all it still needs.
float StreamRateConverter::sample_at(int64_t index) const {
  if (index < base_ || index >= base_ + static_cast<int64_t>(input_.size())) return 0.0f;
  return input_[static_cast<size_t>(index - base_)];
}

void StreamRateConverter::emit(std::vector<float>& out, bool final) {
  // Rounded up: 100 samples at 3:1 give (100 + 2) / 3 = 34 outputs.
  const int64_t total = final ? (received_ * target_term_ + source_term_ - 1) / source_term_
                              : std::numeric_limits<int64_t>::max();
  while (produced_ < total) {
    // Computed afresh from the integer count, so rounding errors do not accumulate over a long
    // stream.
    const double t = static_cast<double>(produced_) * static_cast<double>(source_term_) /
                     static_cast<double>(target_term_);
    const int64_t last = static_cast<int64_t>(std::floor(t + half_width_));
    if (!final && last >= received_) break;
    const int64_t first = static_cast<int64_t>(std::ceil(t - half_width_));
    double sum = 0;
    for (int64_t n = first; n <= last; ++n) {
      sum += static_cast<double>(sample_at(n)) * kernel(t - static_cast<double>(n), cutoff_, half_width_);
    }
    out.push_back(static_cast<float>(sum));
    ++produced_;
  }
  // Keep only the history the next output still reads.
  const double next = static_cast<double>(produced_) * static_cast<double>(source_term_) /
                      static_cast<double>(target_term_);
  const int64_t keep_from = std::max(base_, static_cast<int64_t>(std::ceil(next - half_width_)));
  const int64_t drop = std::min<int64_t>(keep_from - base_, static_cast<int64_t>(input_.size()));
  if (drop > 0) {
    input_.erase(input_.begin(), input_.begin() + drop);
    base_ += drop;
  }
}

void StreamRateConverter::push(const float* samples, size_t count, std::vector<float>& out) {
  if (same_) {
    out.insert(out.end(), samples, samples + count);
    return;
  }
  input_.insert(input_.end(), samples, samples + count);
  received_ += static_cast<int64_t>(count);
  emit(out, false);
}

void StreamRateConverter::flush(std::vector<float>& out) {
  if (same_) return;
  emit(out, true);
}

std::vector<float> convert_rate(std::vector<float> samples, int32_t source_rate, int32_t target_rate) {
  StreamRateConverter converter(source_rate, target_rate);
  // Tested after construction, so that equal but invalid rates still throw.
  if (source_rate == target_rate) return samples;
  std::vector<float> out;
  out.reserve(samples.size() * static_cast<size_t>(target_rate) / static_cast<size_t>(source_rate) + 1);
  converter.push(samples.data(), samples.size(), out);
  converter.flush(out);
  return out;
}

}  // namespace speech
