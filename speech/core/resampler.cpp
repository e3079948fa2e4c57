#include "speech/core/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

// The filter's loops get a second build for processors with AVX2, chosen at load time.
// Not under ThreadSanitizer: its instrumented resolver would run before the sanitizer starts.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SPEECH_RESAMPLER_CLONES __attribute__((target_clones("avx2", "default")))
#define SPEECH_RESAMPLER_INLINE __attribute__((always_inline)) inline
#else
#define SPEECH_RESAMPLER_CLONES
#define SPEECH_RESAMPLER_INLINE inline
#endif

// The vector helpers below are internal and inlined, so how a vector is passed between
// functions (which differs with and without AVX) is never seen outside this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace speech {
namespace {

constexpr int64_t ratio_limit = 4096;
// Filter rows are padded with zeros to a multiple of this many taps.
constexpr int64_t row_block = 16;

typedef double Lanes __attribute__((vector_size(32), aligned(8)));
typedef float FloatLanes __attribute__((vector_size(16), aligned(4)));

template <class V, class T>
SPEECH_RESAMPLER_INLINE V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

SPEECH_RESAMPLER_INLINE Lanes widen(const float* p) {
  const FloatLanes v = load<FloatLanes>(p);
  return Lanes{v[0], v[1], v[2], v[3]};
}

// sum of x[c] * w[c] over a padded row, always in the same order.
SPEECH_RESAMPLER_INLINE double dot(const float* x, const double* w, int64_t stride) {
  Lanes s0{}, s1{}, s2{}, s3{};
  for (int64_t c = 0; c < stride; c += row_block) {
    s0 += widen(x + c) * load<Lanes>(w + c);
    s1 += widen(x + c + 4) * load<Lanes>(w + c + 4);
    s2 += widen(x + c + 8) * load<Lanes>(w + c + 8);
    s3 += widen(x + c + 12) * load<Lanes>(w + c + 12);
  }
  const Lanes s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

}  // namespace

// Output k over data[0 .. count), which starts at input index `first`. Taps over inputs that
// are not there count as silence; they are filled in a padded copy, so the sum runs in the
// same order whatever part of the input is at hand.
SPEECH_RESAMPLER_INLINE float Resampler::sample(int64_t k, const float* data, int64_t first, int64_t count) const {
  const int64_t start = first_input(k);
  const double* w = coefficients_.data() + static_cast<size_t>(k % l_) * static_cast<size_t>(stride_);
  const int64_t off = start - first;
  if (off >= 0 && off + stride_ <= count) return static_cast<float>(dot(data + off, w, stride_));
  const int64_t lo = std::max<int64_t>(0, -off);
  const int64_t hi = std::min<int64_t>(taps_, count - off);
  if (lo >= hi) return 0.0f;
  thread_local std::vector<float> padded;
  padded.assign(static_cast<size_t>(stride_), 0.0f);
  std::copy(data + off + lo, data + off + hi, padded.begin() + lo);
  return static_cast<float>(dot(padded.data(), w, stride_));
}

SPEECH_RESAMPLER_CLONES
float Resampler::output_sample(int64_t k, const float* data, int64_t first, int64_t count) const {
  return sample(k, data, first, count);
}

SPEECH_RESAMPLER_CLONES
void Resampler::output_samples(int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count,
                               float* out) const {
  for (int64_t k = k0; k < k1; ++k) out[k - k0] = sample(k, data, first, count);
}

namespace {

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
  stride_ = (taps_ + row_block - 1) / row_block * row_block;
  coefficients_.assign(static_cast<size_t>(l_) * static_cast<size_t>(stride_), 0.0);
  for (int32_t i = 0; i < l_; ++i) {
    std::copy(phases[static_cast<size_t>(i)].begin(), phases[static_cast<size_t>(i)].end(),
              coefficients_.begin() + static_cast<std::ptrdiff_t>(i) * stride_);
  }
}

int64_t Resampler::output_count(int64_t n) const {
  if (m_ == l_) return n;
  const int64_t whole = static_cast<int64_t>(l_) * (n / m_ + 1);
  const float quotient = static_cast<float>(static_cast<double>(l_) * static_cast<double>(n) / m_);
  return std::min(whole, static_cast<int64_t>(std::ceil(quotient)));
}

std::vector<float> Resampler::resample(const std::vector<float>& input) const {
  if (m_ == l_) return input;
  const auto n = static_cast<int64_t>(input.size());
  std::vector<float> output(static_cast<size_t>(output_count(n)));
  output_samples(0, static_cast<int64_t>(output.size()), input.data(), 0, n, output.data());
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
