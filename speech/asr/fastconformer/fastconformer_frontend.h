// The FastConformer log-mel front end: pre-emphasis, a centred transform with the model's
// window, the model's mel filters, a guarded logarithm, and per-channel normalisation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech/core/model_file.h"
#include "speech/core/real_fft.h"

namespace speech {

// A loaded F32 tensor's values, read from its device and widened.
std::vector<double> read_tensor_doubles(const ModelFile& file, const std::string& name);

class FastConformerFrontend {
 public:
  explicit FastConformerFrontend(const ModelFile& file);

  int32_t sample_rate() const noexcept { return sample_rate_; }
  int32_t hop() const noexcept { return hop_; }
  int32_t mels() const noexcept { return mels_; }
  const std::vector<double>& window() const noexcept { return window_; }
  const std::vector<std::pair<int32_t, int32_t>>& filter_ranges() const noexcept { return ranges_; }

  int64_t samples_to_frames(int64_t samples) const noexcept { return samples / hop_; }
  // T x M features, frame after frame; fails below two frames of audio.
  std::vector<float> compute_features(std::span<const float> samples) const;

 private:
  int32_t sample_rate_;
  int32_t n_;
  int32_t hop_;
  int32_t mels_;
  float preemphasis_;
  float log_guard_;
  float std_guard_;
  std::vector<double> window_;
  std::vector<double> filterbank_;
  std::vector<std::pair<int32_t, int32_t>> ranges_;
  RealFft fft_;
};

}  // namespace speech
