// The engine's real discrete Fourier transform for analysis frames of any even length: a
// mixed-radix complex transform of half the length, then the split into the real spectrum.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace speech {

struct FftStage {
  int64_t span;
  int64_t radix;
  int64_t twiddle_offset;
  // exp(-2 pi i k / radix); only for radices other than 2, 3, 4 and 5.
  std::vector<std::complex<double>> roots;
};

// A plan, read-only once made: any number of threads may transform with it at once.
class RealFft {
 public:
  // n even and at least 2.
  explicit RealFft(int32_t n);

  int32_t size() const noexcept { return n_; }
  const std::vector<FftStage>& stages() const noexcept { return stages_; }

  // X[k] = sum over t of x[t] exp(-2 pi i k t / n) for k = 0 .. n/2, unscaled. The output
  // (n/2 + 1 values) is also the working space; it must not overlap the input (n values).
  void transform(const double* input, std::complex<double>* output) const;

 private:
  int32_t n_;
  std::vector<FftStage> stages_;
  // Working position p starts with the input pair source_[p].
  std::vector<int64_t> source_;
  // The first stage's butterfly whose first input pair is t starts at working position
  // first_target_[t].
  std::vector<int64_t> first_target_;
  std::vector<double> twiddle_re_;
  std::vector<double> twiddle_im_;
  // exp(-2 pi i k / n) / 2 for k = 0 .. n / 4.
  std::vector<double> split_re_;
  std::vector<double> split_im_;
};

}  // namespace speech
