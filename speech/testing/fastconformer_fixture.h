// Tiny FastConformer model files with the real keys, tensor names and shapes, random weights,
// and optionally rigged joint biases that force the decoders' choices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct FastConformerFixture {
  // general.file_type: 0 F32, 1 F16, 7 Q8_0.
  uint32_t file_type = 0;
  uint32_t seed = 1;
  uint32_t layout = 2;
  std::string name = "FastConformer Tiny";
  uint32_t sample_rate = 16000;
  uint32_t n_fft = 64;
  uint32_t window = 48;
  uint32_t hop = 16;
  uint32_t n_mels = 16;
  float preemphasis = 0.97f;
  uint32_t d_model = 16;
  uint32_t heads = 2;
  uint32_t kernel = 5;
  uint32_t ff = 32;
  uint32_t layers = 2;
  uint32_t subsampling = 4;
  uint32_t channels = 4;
  float xscale = 1.0f;
  float ff_factor = 0.5f;
  bool use_bias = true;
  // "rel_pos" or "rel_pos_local_attn".
  std::string attention = "rel_pos";
  uint32_t attention_context = 3;
  uint32_t global_tokens = 1;
  // "tdt" or "rnnt".
  std::string kind = "tdt";
  std::vector<int32_t> durations = {0, 1, 2, 3, 4};
  uint32_t max_symbols = 3;
  uint32_t beam_size = 4;
  bool score_norm = true;
  float max_target_ratio = 1.0f;
  uint32_t prediction_width = 12;
  uint32_t prediction_layers = 2;
  uint32_t joint = 10;
  // Joint output biases added to the random ones: index -> value.
  std::vector<std::pair<int32_t, float>> rigged;
  // The joint's output weights scaled by this (0: only the biases decide).
  float joint_out_scale = 1.0f;
  float weight_scale = 0.3f;
  // Word pieces added after the fixture's own, for models shaped like real ones.
  uint32_t extra_pieces = 0;
};

// ▁ marks a word start.
const std::vector<std::string>& fastconformer_pieces();
// The fixture's pieces and the extra ones.
std::vector<std::string> fastconformer_pieces(uint32_t extra);
GgufWriter fastconformer_writer(const FastConformerFixture& fixture);

}  // namespace speech::fixtures
