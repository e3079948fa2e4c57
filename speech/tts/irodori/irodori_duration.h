// The Irodori-TTS duration predictor: modulated feed-forward blocks over the text states whose
// per-token outputs are made positive and summed into latent frames; and the length bounds.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "speech/core/model_file.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {

struct IrodoriDurationShape {
  int32_t num_layers = 0;
  float norm_eps = 1e-6f;
  int32_t sample_rate = 0;
  int32_t hop_length = 0;
  double min_seconds = 0;
  double max_seconds = 0;
  double min_speed = 0;
  double max_speed = 0;
  // max(1, ceil(sample_rate * min_seconds / hop_length)) and max(1, floor(... max_seconds ...)).
  int32_t min_frames = 1;
  int32_t max_frames = 1;

  static IrodoriDurationShape from(const IrodoriConfig& config);
  // The settings of a checked file.
  static IrodoriDurationShape read(const ModelFile& file) { return from(read_irodori_config(file)); }
};

class IrodoriDuration {
 public:
  explicit IrodoriDuration(const ModelFile& file);
  IrodoriDuration(const ModelFile& file, const IrodoriConfig& config);

  // The predicted latent frames (one value above 0) of the text states (Dt, tokens), with a
  // speaker vector (Ds) and the caption states (Dc, tokens) or null. Only adds nodes.
  ggml_tensor* predict(ggml_context* context, ggml_tensor* text, ggml_tensor* speaker,
                       ggml_tensor* caption) const;

  const IrodoriDurationShape& shape() const noexcept { return shape_; }

 private:
  const ModelFile& file_;
  IrodoriDurationShape shape_;
};

}  // namespace speech
