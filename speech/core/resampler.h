// Sample-rate conversion of mono float audio with a polyphase windowed-sinc filter, for whole
// recordings and for audio that arrives in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace speech {

// 1 selects the fast design; every other value the high one.
using ResamplerQuality = int32_t;
inline constexpr ResamplerQuality resampler_high = 0;
inline constexpr ResamplerQuality resampler_fast = 1;

class Resampler {
 public:
  // Refuses (invalid argument) rates below 1 and reduced ratios with a term above 4096.
  Resampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality);

  int32_t input_period() const noexcept { return m_; }
  int32_t phases() const noexcept { return l_; }
  int64_t width() const noexcept { return width_; }
  int32_t taps() const noexcept { return taps_; }
  bool passes_through() const noexcept { return m_ == l_; }

  int64_t output_count(int64_t input_count) const;
  std::vector<float> resample(const std::vector<float>& input) const;
  // Takes the input's storage when the rates are equal; the input is left empty.
  std::vector<float> process(std::vector<float>&& input) const;

  // Outputs k0 .. k1 over the input samples data[0 .. count), which start at input index
  // `first` (inputs outside them count as silence), into out.
  void output_samples(int64_t k0, int64_t k1, const float* data, int64_t first, int64_t count, float* out) const;
  // Input index of the first tap of output k.
  int64_t first_input(int64_t k) const {
    return (k / l_) * m_ + offsets_[static_cast<size_t>(k % l_)] - width_;
  }
  // Computing outputs from k on reads input from this index on, and computing outputs up to k
  // reads input up to reach() past the first tap of output k - 1.
  int64_t first_read(int64_t k) const { return m_ == l_ ? k : (k / cycle_outputs_) * cycle_inputs_ + origins_[0]; }
  int64_t reach() const noexcept { return cycle_inputs_ + rows_; }
  // The first output of the block that holds output k, whose outputs are computed together.
  int64_t block_start(int64_t k) const;

 private:
  int32_t m_ = 1;
  int32_t l_ = 1;
  int64_t width_ = 0;
  int32_t taps_ = 0;
  // The outputs are computed in blocks of sixteen neighbours, from a table that repeats
  // every cycle of cycle_outputs_ outputs and cycle_inputs_ inputs: block j of a cycle starts
  // at its output 16 j, its first tap at origins_[j] (input index, cycle 0), and its
  // row r holds the coefficient of input origins_[j] + r for each of its outputs.
  int64_t cycle_outputs_ = 0;
  int64_t cycle_inputs_ = 0;
  int64_t rows_ = 0;
  std::vector<int64_t> offsets_;
  std::vector<int64_t> origins_;
  // Per block, the rows where the second half of its outputs starts and the first half ends.
  std::vector<int64_t> halves_;
  // Index in table_ of the first row.
  int64_t table_start_ = 0;
  std::vector<float> table_;
};

class StreamResampler {
 public:
  StreamResampler(int32_t input_rate, int32_t output_rate, ResamplerQuality quality);

  // Appends the output samples that became computable, those of a block of sixteen (computed
  // together) once all of the block is: 15 at most wait for the next push or finish.
  void push(const float* samples, size_t count, std::vector<float>& output);
  // Appends the samples still owed at the end of the input.
  void finish(std::vector<float>& output);
  // The outputs of a whole input of that many samples.
  int64_t output_count(int64_t input_count) const { return resampler_.output_count(input_count); }

 private:
  // Computes the outputs up to `until` from the buffered input.
  void emit(int64_t until, std::vector<float>& output);

  Resampler resampler_;
  std::vector<float> buffer_;
  int64_t buffer_start_ = 0;
  int64_t input_count_ = 0;
  int64_t output_count_ = 0;
};

// 16-bit PCM (a sample s is s / 32768) as float samples at `output_rate`, at high quality: what
// Resampler::resample gives the floats, without holding them at the input rate beside the output.
std::vector<float> resample_pcm16(const int16_t* samples, size_t count, int32_t input_rate, int32_t output_rate);

// The modified Bessel function of the first kind of order 0, by its power series.
double bessel_i0(double x);

// For tests: the resampler computes in the layout of the kernel of `width` floats a vector
// (4, 8 or 16: the baseline's, AVX2's, AVX-512's), built for the baseline processor, so that a
// processor without AVX-512 checks its layout too; 0 goes back to the kernel of the processor.
void resampler_layout_for_tests(int width);

}  // namespace speech
