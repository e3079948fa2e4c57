#include "speech/core/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <stdexcept>

namespace speech {
namespace {

constexpr int64_t ratio_limit = 4096;

double sinc(double t) {
  if (t == 0.0) return 1.0;
  const double x = std::numbers::pi * t;
  return std::sin(x) / x;
}

}  // namespace

double bessel_i0(double x) {
  const double q = (x / 2) * (x / 2);
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1;; ++k) {
    term *= q / (static_cast<double>(k) * k);
    if (term <= 1e-17 * sum) break;
    sum += term;
  }
  return sum;
}

Resampler::Resampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality) {
  const std::string description =
      "from " + std::to_string(input_rate) + " Hz to " + std::to_string(output_rate) + " Hz";
  if (input_rate < 1 || output_rate < 1) {
    throw std::invalid_argument("cannot resample " + description +
                                ": a sample rate is a positive number of Hz; give the rate the audio was recorded at");
  }
  const int32_t g = std::gcd(input_rate, output_rate);
  m_ = input_rate / g;
  l_ = output_rate / g;
  if (m_ > ratio_limit || l_ > ratio_limit) {
    throw std::invalid_argument("cannot resample " + description + ": their ratio in lowest terms, " +
                                std::to_string(m_) + ":" + std::to_string(l_) + ", has a term above " +
                                std::to_string(ratio_limit) +
                                "; convert the audio to a common rate such as 16000, 44100 or 48000 Hz first");
  }
  if (m_ == l_) return;

  const bool fast = quality == resampler_fast;
  const double zero_crossings = fast ? 6.0 : 64.0;
  const double roll_off = fast ? 0.99 : 0.9475937167399596;
  const double beta = 14.76965618133545;
  const double i0_beta = static_cast<double>(static_cast<float>(bessel_i0(beta)));
  const double base = std::min(l_, m_) * roll_off;
  width_ = static_cast<int64_t>(std::ceil(m_ * zero_crossings / base));
  const double scale = base / m_;

  std::vector<std::vector<double>> phases(static_cast<size_t>(l_));
  offsets_.assign(static_cast<size_t>(l_), 0);
  const int64_t window = m_ + 2 * width_;
  for (int32_t i = 0; i < l_; ++i) {
    std::vector<double>& phase = phases[static_cast<size_t>(i)];
    for (int64_t j = 0; j < window; ++j) {
      const double t = (static_cast<double>(j - width_) / m_ - static_cast<double>(i) / l_) * base;
      if (std::abs(t) >= zero_crossings) continue;
      if (phase.empty()) offsets_[static_cast<size_t>(i)] = j;
      double w;
      if (fast) {
        const double c = std::cos(std::numbers::pi * t / (2 * zero_crossings));
        w = c * c;
      } else {
        const double r = t / zero_crossings;
        w = bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
      }
      phase.push_back(w * scale * sinc(t));
    }
    taps_ = std::max(taps_, static_cast<int32_t>(phase.size()));
  }
  coefficients_.assign(static_cast<size_t>(l_) * static_cast<size_t>(taps_), 0.0);
  for (int32_t i = 0; i < l_; ++i) {
    std::copy(phases[static_cast<size_t>(i)].begin(), phases[static_cast<size_t>(i)].end(),
              coefficients_.begin() + static_cast<std::ptrdiff_t>(i) * taps_);
  }
}

int64_t Resampler::output_count(int64_t n) const {
  if (m_ == l_) return n;
  const int64_t whole = static_cast<int64_t>(l_) * (n / m_ + 1);
  const float quotient = static_cast<float>(static_cast<double>(l_) * static_cast<double>(n) / m_);
  return std::min(whole, static_cast<int64_t>(std::ceil(quotient)));
}

float Resampler::output_sample(int64_t k, const float* data, int64_t first, int64_t count) const {
  const int64_t start = first_input(k);
  const double* w = coefficients_.data() + static_cast<size_t>(k % l_) * static_cast<size_t>(taps_);
  // Only taps over inputs that exist; the terms keep their tap's partial sum, so a sample
  // computed from a stream's buffer is the same as one from the whole input.
  const int64_t lo = std::max<int64_t>(0, first - start);
  const int64_t hi = std::min<int64_t>(taps_, first + count - start);
  double sums[4] = {0, 0, 0, 0};
  const int64_t off = start - first;
  int64_t c = lo;
  for (; c < hi && c % 4 != 0; ++c) sums[c % 4] += data[off + c] * w[c];
  for (; c + 4 <= hi; c += 4) {
    sums[0] += data[off + c] * w[c];
    sums[1] += data[off + c + 1] * w[c + 1];
    sums[2] += data[off + c + 2] * w[c + 2];
    sums[3] += data[off + c + 3] * w[c + 3];
  }
  for (; c < hi; ++c) sums[c % 4] += data[off + c] * w[c];
  return static_cast<float>((sums[0] + sums[1]) + (sums[2] + sums[3]));
}

std::vector<float> Resampler::resample(const std::vector<float>& input) const {
  if (m_ == l_) return input;
  const auto n = static_cast<int64_t>(input.size());
  std::vector<float> output(static_cast<size_t>(output_count(n)));
  for (size_t k = 0; k < output.size(); ++k) output[k] = output_sample(static_cast<int64_t>(k), input.data(), 0, n);
  return output;
}

std::vector<float> Resampler::process(std::vector<float>&& input) const {
  std::vector<float> taken = std::move(input);
  input.clear();
  if (m_ == l_) return taken;
  return resample(taken);
}

StreamResampler::StreamResampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality)
    : resampler_(input_rate, output_rate, quality) {}

void StreamResampler::push(const float* samples, size_t count, std::vector<float>& output) {
  if (resampler_.passes_through()) {
    output.insert(output.end(), samples, samples + count);
    return;
  }
  buffer_.insert(buffer_.end(), samples, samples + count);
  input_count_ += static_cast<int64_t>(count);
  while (output_count_ < resampler_.output_count(input_count_)) {
    if (resampler_.first_input(output_count_) + resampler_.taps() > input_count_) break;
    output.push_back(resampler_.output_sample(output_count_, buffer_.data(), buffer_start_, input_count_ - buffer_start_));
    ++output_count_;
  }
  const int64_t period = output_count_ / resampler_.phases();
  const int64_t keep_from =
      std::min(input_count_, std::max<int64_t>(0, period * resampler_.input_period() - resampler_.width()));
  if (buffer_start_ < keep_from) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + (keep_from - buffer_start_));
    buffer_start_ = keep_from;
  }
}

void StreamResampler::finish(std::vector<float>& output) {
  if (resampler_.passes_through()) return;
  while (output_count_ < resampler_.output_count(input_count_)) {
    output.push_back(resampler_.output_sample(output_count_, buffer_.data(), buffer_start_, input_count_ - buffer_start_));
    ++output_count_;
  }
}

}  // namespace speech
