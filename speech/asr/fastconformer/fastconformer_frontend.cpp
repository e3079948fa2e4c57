/*
 * Turns audio samples into normalised log-mel features with the window and mel filters stored in
 * the model file. The constructor reads both once, pads the window to the transform length and
 * notes where each filter's non-zero weights lie. compute_features then works from those members
 * without changing them: one power spectrum per hop, summed through the filters, and each mel
 * channel normalised over the whole clip, so no frame is final until the last one is computed.
 */
#include "speech/asr/fastconformer/fastconformer_frontend.h"

#include <cmath>
#include <complex>

#include "ggml-backend.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"

namespace speech {

// The buffer holds one float per element, so the tensor must be F32. The copy goes through the
// backend because the data may lie in device memory.
std::vector<double> read_tensor_doubles(const ModelFile& file, const std::string& name) {
  const ggml_tensor* tensor = file.tensor(name);
  std::vector<float> host(static_cast<size_t>(ggml_nelements(tensor)));
  ggml_backend_tensor_get(tensor, host.data(), 0, host.size() * sizeof(float));
  return std::vector<double>(host.begin(), host.end());
}

FastConformerFrontend::FastConformerFrontend(const ModelFile& file)
    : sample_rate_(static_cast<int32_t>(file.get_u32(key::sample_rate))),
      n_(static_cast<int32_t>(file.get_u32("fastconformer.frontend.n_fft"))),
      hop_(static_cast<int32_t>(file.get_u32("fastconformer.frontend.hop_length"))),
      mels_(static_cast<int32_t>(file.get_u32("fastconformer.frontend.n_mels"))),
      preemphasis_(file.get_f32("fastconformer.frontend.preemphasis")),
      log_guard_(file.get_f32("fastconformer.frontend.log_guard")),
      std_guard_(file.get_f32("fastconformer.frontend.std_guard")),
      fft_(n_) {
  const std::vector<double> window = read_tensor_doubles(file, "frontend.window");
  window_.assign(static_cast<size_t>(n_), 0.0);
  // Centres a shorter window between zeros: with n_fft 64 and 40 values the offset is 12 and
  // entries 12 to 51 are filled. A longer window would wrap this unsigned difference; the layout
  // check refuses such a file on opening.
  const size_t offset = (static_cast<size_t>(n_) - window.size()) / 2;
  for (size_t i = 0; i < window.size(); ++i) window_[offset + i] = window[i];
  filterbank_ = read_tensor_doubles(file, "frontend.filterbank");
  const int32_t bins = n_ / 2 + 1;
  for (int32_t m = 0; m < mels_; ++m) {
    const double* row = filterbank_.data() + static_cast<size_t>(m) * bins;
    int32_t first = 0;
    while (first < bins && row[first] == 0.0) ++first;
    if (first == bins) {
      // A filter without weights gets an empty range, so its energy stays 0. It must leave here,
      // because the backward scan below has no bound and relies on meeting a non-zero weight.
      ranges_.emplace_back(bins, bins);
      continue;
    }
    int32_t last = bins - 1;
    while (row[last] == 0.0) --last;
    ranges_.emplace_back(first, last + 1);
  }
}

std::vector<float> FastConformerFrontend::compute_features(std::span<const float> x) const {
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t frames = samples_to_frames(n);
  // The deviation below divides by frames - 1, so one frame is not enough. With a hop of 160, 319
  // samples are refused and 320 pass. Empty input also stops here, before y[0] is read.
  if (frames < 2) {
    throw Error(ErrorCode::out_of_range,
                "the audio has " + std::to_string(n) + " samples at " + std::to_string(sample_rate_) +
                    " Hz; recognition needs at least " + std::to_string(2 * static_cast<int64_t>(hop_)),
                "audio");
  }
  std::vector<float> y(x.size());
  y[0] = x[0];
  for (size_t i = 1; i < x.size(); ++i) y[i] = x[i] - preemphasis_ * x[i - 1];

  const int32_t bins = n_ / 2 + 1;
  std::vector<double> frame(static_cast<size_t>(n_));
  std::vector<std::complex<double>> spectrum(static_cast<size_t>(bins));
  std::vector<double> power(static_cast<size_t>(bins));
  std::vector<double> logmel(static_cast<size_t>(frames * mels_));
  const double guard = log_guard_;
  for (int64_t t = 0; t < frames; ++t) {
    for (int32_t i = 0; i < n_; ++i) {
      // Frame t is centred on sample t * hop_: with n_ = 64, i = 32 of frame 0 is sample 0, and
      // the 32 places before it become zeros, as do places past the end.
      const int64_t j = t * hop_ + i - n_ / 2;
      frame[static_cast<size_t>(i)] = j >= 0 && j < n ? static_cast<double>(y[static_cast<size_t>(j)]) * window_[static_cast<size_t>(i)] : 0.0;
    }
    fft_.transform(frame.data(), spectrum.data());
    for (int32_t b = 0; b < bins; ++b) {
      const std::complex<double> z = spectrum[static_cast<size_t>(b)];
      power[static_cast<size_t>(b)] = z.real() * z.real() + z.imag() * z.imag();
    }
    for (int32_t m = 0; m < mels_; ++m) {
      const double* row = filterbank_.data() + static_cast<size_t>(m) * bins;
      double e = 0.0;
      for (int32_t b = ranges_[static_cast<size_t>(m)].first; b < ranges_[static_cast<size_t>(m)].second; ++b) {
        e += row[b] * power[static_cast<size_t>(b)];
      }
      logmel[static_cast<size_t>(t * mels_ + m)] = std::log(guard + e);
    }
  }
  std::vector<float> features(logmel.size());
  const double deviation_guard = std_guard_;
  for (int32_t m = 0; m < mels_; ++m) {
    double sum = 0.0;
    for (int64_t t = 0; t < frames; ++t) sum += logmel[static_cast<size_t>(t * mels_ + m)];
    const double mean = sum / static_cast<double>(frames);
    double squares = 0.0;
    for (int64_t t = 0; t < frames; ++t) {
      const double diff = logmel[static_cast<size_t>(t * mels_ + m)] - mean;
      squares += diff * diff;
    }
    // Values 1 and 3 have mean 2 and squares 2, so the deviation is sqrt(2) plus the guard. In a
    // channel that does not vary the guard is the whole divisor.
    const double deviation = std::sqrt(squares / static_cast<double>(frames - 1)) + deviation_guard;
    for (int64_t t = 0; t < frames; ++t) {
      const size_t at = static_cast<size_t>(t * mels_ + m);
      features[at] = static_cast<float>((logmel[at] - mean) / deviation);
    }
  }
  return features;
}

}  // namespace speech
