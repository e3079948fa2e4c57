// Tiny Qwen3-TTS model files with the real keys, tensor names and shapes and random weights;
// optionally a rigged talker whose logits are all equal, so that greedy picks follow the
// suppression rules alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct Qwen3TtsFixture {
  // general.file_type: 0 F32, 1 F16, 7 Q8_0, 14 Q4_K (codec matrices stay F16 outside F32 files).
  uint32_t file_type = 0;
  uint32_t seed = 1;
  std::string size_label = "1.7B";
  std::vector<std::string> voices = {"aiden", "vivian"};
  std::vector<std::string> voice_languages = {"en", "zh"};
  std::vector<std::string> genders = {"male", "female"};
  std::vector<std::string> languages = {"en", "zh"};
  std::vector<int32_t> dialect_ids = {-1, 50};
  std::string dialect_language = "zh";
  // Decoders: layers, heads, key/value heads, head width and feed-forward width.
  uint32_t talker_layers = 2;
  uint32_t talker_heads = 4;
  uint32_t talker_kv_heads = 2;
  uint32_t talker_intermediate = 32;
  uint32_t predictor_layers = 2;
  uint32_t predictor_heads = 2;
  uint32_t predictor_kv_heads = 1;
  uint32_t predictor_intermediate = 16;
  uint32_t head_dim = 8;
  uint32_t codec_intermediate = 16;
  uint32_t talker_hidden = 16;
  uint32_t predictor_hidden = 8;
  uint32_t text_width = 12;
  uint32_t groups = 3;
  uint32_t talker_vocabulary = 64;
  uint32_t predictor_vocabulary = 24;
  uint32_t suppressed = 4;
  uint32_t min_frames = 0;
  uint32_t max_frames = 48;
  uint32_t positions = 256;
  uint32_t codec_eos = 60;
  bool talker_sample = true;
  bool predictor_sample = true;
  float talker_temperature = 0.9f;
  uint32_t talker_top_k = 20;
  float talker_top_p = 0.95f;
  float talker_penalty = 1.05f;
  float predictor_temperature = 0.9f;
  uint32_t predictor_top_k = 10;
  float predictor_top_p = 1.0f;
  // Codec.
  uint32_t latent = 8;
  uint32_t codebook_dim = 8;
  uint32_t codebook_entries = 64;
  uint32_t codec_hidden = 8;
  uint32_t codec_heads = 2;
  uint32_t codec_head_dim = 4;
  uint32_t codec_layers = 2;
  uint32_t window = 4;
  uint32_t decoder_width = 8;
  std::vector<int32_t> ratios = {2};
  std::vector<int32_t> rates = {2, 2};
  // All talker logits equal: greedy picks the lowest id not suppressed.
  bool rigged_talker = false;
};

GgufWriter qwen3_tts_writer(const Qwen3TtsFixture& fixture);

}  // namespace speech::fixtures
