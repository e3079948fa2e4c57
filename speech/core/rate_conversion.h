// Sample-rate conversion for the function interface: a windowed-sinc converter that takes the
// audio whole or a piece at a time, both giving the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speech {

class StreamRateConverter {
 public:
  // Raises std::invalid_argument for a rate below 1 or a reduced ratio with a term above 4096.
  StreamRateConverter(int32_t source_rate, int32_t target_rate);

  // Appends the converted samples the input so far makes available.
  void push(const float* samples, size_t count, std::vector<float>& out);
  // Appends the rest of the converted stream.
  void flush(std::vector<float>& out);

 private:
  void emit(std::vector<float>& out, bool final);
  float sample_at(int64_t index) const;

  int64_t source_term_ = 1;
  int64_t target_term_ = 1;
  bool same_ = true;
  double cutoff_ = 1;
  double half_width_ = 0;
  // Input samples from absolute index base_ on.
  std::vector<float> input_;
  int64_t base_ = 0;
  int64_t received_ = 0;
  int64_t produced_ = 0;
};

// The whole audio at the target rate; the samples unchanged when the rates are equal.
std::vector<float> convert_rate(std::vector<float> samples, int32_t source_rate, int32_t target_rate);

}  // namespace speech
