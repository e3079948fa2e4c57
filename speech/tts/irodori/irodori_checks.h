// The checks an Irodori-TTS request passes before any graph is built: the guidance options,
// the sampler's times, the speed, duration scale and fixed length, the decided length, and the
// noise the flow starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/model_file.h"

namespace speech {

// A request's guidance options, and the model's defaults.
struct IrodoriGuidance {
  float cfg_scale_text = 0;
  float cfg_scale_speaker = 0;
  float cfg_scale_instructions = 0;
  // 0 independent, 1 joint, 2 alternating.
  uint32_t mode = 0;
  double cfg_min_t = 0;
  double cfg_max_t = 0;
  // The branch without the speaker takes noise rows instead of masking them.
  bool speaker_noise = false;
  std::optional<float> truncation_factor;
  std::optional<double> rescale_k;
  std::optional<double> rescale_sigma;
  float sway_coeff = 0;
  float speaker_kv_scale = 1;
  float speaker_kv_min_t = 0;
  int32_t speaker_kv_max_layers = 0;
};

enum : uint32_t { irodori_mode_independent = 0, irodori_mode_joint = 1, irodori_mode_alternating = 2 };

// The model's default guidance; a MeanFlow file reads none of the sampler's scales.
IrodoriGuidance read_irodori_default_guidance(const ModelFile& file, bool meanflow);

// The length bounds of a model, from its length and codec keys.
struct IrodoriLengthBounds {
  uint32_t sample_rate = 0;
  uint32_t hop_length = 0;
  double min_seconds = 0;
  double max_seconds = 0;
  double min_speed = 0;
  double max_speed = 0;
  int32_t min_frames = 1;
  int32_t max_frames = 1;
};

IrodoriLengthBounds read_irodori_length_bounds(const ModelFile& file);
// The frame bounds from the seconds: ceil for the minimum, floor for the maximum, at least 1.
void set_irodori_frame_bounds(IrodoriLengthBounds& bounds);

struct IrodoriLength {
  int32_t frames = 0;
  int64_t samples = 0;
};

// Refuses a speed, duration scale or fixed length the model cannot speak; seconds 0 asks for
// the predicted length.
void check_irodori_lengths(const IrodoriLengthBounds& bounds, double seconds, double duration_scale, double speed);
// predicted: the duration predictor's latent frames, ignored when seconds is above 0.
IrodoriLength decide_irodori_length(const IrodoriLengthBounds& bounds, double seconds, double duration_scale,
                                    double speed, float predicted);

// n values from a to b; both ends exact.
std::vector<float> irodori_linspace(float a, float b, int32_t n);
// steps + 1 decreasing times: MeanFlow from 1 to 0, rf_velocity from 0.999 to 0 bent by sway.
std::vector<float> irodori_schedule(bool meanflow, int32_t steps, float sway_coeff);

// Refuses guidance options that have no effect or contradict each other and returns the
// guidance the sampler uses. given: the request's guidance or the defaults.
IrodoriGuidance check_irodori_guidance(const IrodoriGuidance& defaults, bool meanflow, const IrodoriGuidance& given,
                                       int32_t steps, bool has_reference, bool has_caption);

// Standard normal values by Box-Muller over MT19937-64; the same on every run and device.
std::vector<float> make_irodori_noise(uint64_t seed, size_t count);
// The noise scaled to the spread of the speaker rows.
std::vector<float> scale_irodori_speaker_noise(const std::vector<float>& noise, const std::vector<float>& rows);

// printf's "%g" of a value, as messages write numbers.
std::string irodori_g(double value);

}  // namespace speech
