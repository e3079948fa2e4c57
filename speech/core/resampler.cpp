#include "speech/core/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "speech/instruction_set/instruction_set.h"

// The filter's loops are built three times (AVX-512, AVX2 with FMA, the baseline) and the build
// for the instruction set in use is picked on each call. Not under ThreadSanitizer or clang: one plain build.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SPEECH_RESAMPLER_DISPATCH 1
#define SPEECH_RESAMPLER_INLINE __attribute__((always_inline)) inline
#else
#define SPEECH_RESAMPLER_INLINE inline
#endif

// The vector helpers below are internal and inlined, so how a vector is passed between
// functions (which differs with and without AVX) is never seen outside this file (GCC and
// clang both warn of it).
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Where the processor has fused multiply-adds (the AVX builds), the sums use them.
#ifdef SPEECH_RESAMPLER_DISPATCH
#pragma GCC optimize("fp-contract=fast")
#endif

namespace speech {
namespace {

constexpr int64_t ratio_limit = 4096;
// Filter rows are padded with zeros to a multiple of this many taps.
constexpr int64_t row_block = 16;
// Outputs computed over one converted stretch of input, at least.
constexpr int64_t chunk_outputs = 1024;
// Up to this many phases the input is read from four shifted copies (aligned loads); with more,
// the phases of a period read nearly the same samples, which one copy keeps in cache for all.
constexpr int64_t shifted_phases = 4;

// Four partial sums of a dot product, one in each lane: lane j sums the taps c with c mod 4 = j.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

template <class V, class T>
SPEECH_RESAMPLER_INLINE V load(const T* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// sums[g] = the dot product of the padded row w with x[g], for g < G. Each sum runs in the same
// order whatever G is, so an output does not depend on the ones computed beside it; the G
// outputs share each load of the row, and their G sums keep the multiply-adds busy.
template <int G>
SPEECH_RESAMPLER_INLINE void dots(const double* const* x, const double* w, int64_t stride, double* sums) {
  // Unrolled whole, so that the sums stay in registers.
  Lanes a[G];
#pragma GCC unroll 32
  for (int g = 0; g < G; ++g) a[g] = Lanes{};
  for (int64_t c = 0; c < stride; c += 4) {
    const Lanes wc = load<Lanes>(w + c);
#pragma GCC unroll 32
    for (int g = 0; g < G; ++g) a[g] += wc * load<Lanes>(x[g] + c);
  }
#pragma GCC unroll 32
  for (int g = 0; g < G; ++g) sums[g] = (a[g][0] + a[g][1]) + (a[g][2] + a[g][3]);
}

struct Filter {
  int64_t m, l, width, stride;
  const int64_t* offsets;
  const double* coefficients;
  int64_t max_offset;
};

// One stretch of input as doubles, once or four times: copy s starts s samples later, and every
// copy starts on a 64-byte boundary, so a run of taps from any sample is read from the copy
// where it starts on a vector boundary and no load straddles two cache lines.
class Shifted {
 public:
  void fill(const float* data, int64_t first, int64_t count, int64_t start, int64_t span, bool shifted) {
    distance_ = (span + 8 + 7) / 8 * 8;
    mask_ = shifted ? 3 : 0;
    storage_.resize(static_cast<size_t>((mask_ + 1) * distance_ + 8));
    const auto address = reinterpret_cast<uintptr_t>(storage_.data());
    base_ = storage_.data() + ((64 - address % 64) % 64) / sizeof(double);
    for (int64_t s = 0; s <= mask_; ++s) {
      double* copy = base_ + s * distance_;
      const int64_t lo = std::clamp<int64_t>(first - start - s, 0, span);
      const int64_t hi = std::clamp<int64_t>(first + count - start - s, lo, span);
      std::fill(copy, copy + lo, 0.0);
      for (int64_t i = lo; i < hi; ++i) copy[i] = data[start + s + i - first];
      std::fill(copy + hi, copy + distance_, 0.0);
    }
  }
  // The input from position i of the stretch on.
  const double* at(int64_t i) const { return base_ + (i & mask_) * distance_ + (i & ~mask_); }

 private:
  std::vector<double> storage_;
  double* base_ = nullptr;
  int64_t distance_ = 0;
  int64_t mask_ = 0;
};

// Outputs k0 .. k1 over data[0 .. count), which starts at input index `first`. Each stretch of
// input is copied as doubles with silence where the input is not there, so edge outputs take the
// same path as the rest; outputs of one phase are taken G at a time, which share their row.
template <int G>
SPEECH_RESAMPLER_INLINE void run(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first,
                                 int64_t count, float* out) {
  thread_local Shifted buffer;
  // A multiple of G, so that no phase is left with outputs taken one at a time.
  const int64_t periods = (std::max<int64_t>(1, chunk_outputs / f.l) + G - 1) / G * G;
  for (int64_t p0 = k0 / f.l; p0 * f.l < k1; p0 += periods) {
    const int64_t p1 = std::min(p0 + periods, (k1 - 1) / f.l + 1);
    const int64_t start = p0 * f.m - f.width;
    const int64_t span = (p1 - 1) * f.m + f.max_offset + f.stride - f.width - start;
    buffer.fill(data, first, count, start, span, f.l <= shifted_phases);
    for (int64_t i = 0; i < f.l; ++i) {
      // Periods q of this chunk whose output q * l + i lies in k0 .. k1.
      const int64_t q_lo = std::max(p0, (k0 - i + f.l - 1) / f.l);
      const int64_t q_hi = std::min(p1, (k1 - i + f.l - 1) / f.l);
      const double* w = f.coefficients + i * f.stride;
      const int64_t from = f.offsets[i] - p0 * f.m;
      const double* x[G];
      double sums[G];
      int64_t q = q_lo;
      for (; q + G <= q_hi; q += G) {
#pragma GCC unroll 32
        for (int g = 0; g < G; ++g) x[g] = buffer.at(from + (q + g) * f.m);
        dots<G>(x, w, f.stride, sums);
        for (int g = 0; g < G; ++g) out[(q + g) * f.l + i - k0] = static_cast<float>(sums[g]);
      }
      for (; q < q_hi; ++q) {
        x[0] = buffer.at(from + q * f.m);
        dots<1>(x, w, f.stride, sums);
        out[q * f.l + i - k0] = static_cast<float>(sums[0]);
      }
    }
  }
}

using RunFn = void (*)(const Filter&, int64_t, int64_t, const float*, int64_t, int64_t, float*);

void run_plain(const Filter& f, int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count, float* out) {
  run<4>(f, k0, k1, data, first, count, out);
}

#ifdef SPEECH_RESAMPLER_DISPATCH
// Twelve sums and the row take thirteen of the sixteen vector registers of AVX2; AVX-512 has
// thirty-two.
__attribute__((target("avx512f,avx512vl,avx2,fma"))) void run_avx512(const Filter& f, int64_t k0, int64_t k1,
                                                                     const float* data, int64_t first,
                                                                     int64_t count, float* out) {
  run<24>(f, k0, k1, data, first, count, out);
}

__attribute__((target("avx2,fma"))) void run_avx2(const Filter& f, int64_t k0, int64_t k1, const float* data,
                                                  int64_t first, int64_t count, float* out) {
  run<12>(f, k0, k1, data, first, count, out);
}

RunFn pick_run() {
  if (uses(InstructionSet::avx512)) return run_avx512;
  if (uses(InstructionSet::avx2)) return run_avx2;
  return run_plain;
}
#else
RunFn pick_run() { return run_plain; }
#endif

}  // namespace

void Resampler::output_samples(int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count,
                               float* out) const {
  if (k0 >= k1) return;
  const RunFn chosen = pick_run();
  const Filter f{m_, l_, width_, stride_, offsets_.data(), coefficients_.data() + row_start_, max_offset_};
  chosen(f, k0, k1, data, first, count, out);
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
  max_offset_ = *std::max_element(offsets_.begin(), offsets_.end());
  // Rows start on a 64-byte boundary, so no vector load of a row straddles two cache lines.
  coefficients_.assign(static_cast<size_t>(l_) * static_cast<size_t>(stride_) + 8, 0.0);
  const auto address = reinterpret_cast<uintptr_t>(coefficients_.data());
  row_start_ = static_cast<int64_t>(((64 - address % 64) % 64) / sizeof(double));
  for (int32_t i = 0; i < l_; ++i) {
    std::copy(phases[static_cast<size_t>(i)].begin(), phases[static_cast<size_t>(i)].end(),
              coefficients_.begin() + row_start_ + static_cast<std::ptrdiff_t>(i) * stride_);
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
  const int64_t owed = resampler_.output_count(input_count_);
  int64_t ready = output_count_;
  while (ready < owed && resampler_.first_input(ready) + resampler_.taps() <= input_count_) ++ready;
  emit(ready, output);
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
  emit(resampler_.output_count(input_count_), output);
}

void StreamResampler::emit(int64_t until, std::vector<float>& output) {
  if (until <= output_count_) return;
  const size_t at = output.size();
  output.resize(at + static_cast<size_t>(until - output_count_));
  resampler_.output_samples(output_count_, until, buffer_.data(), buffer_start_, input_count_ - buffer_start_,
                            output.data() + at);
  output_count_ = until;
}

}  // namespace speech
