// Tiny DRAMA-3 model files with the real keys, tensor names and shapes (text model, audio
// decoder, tokenizer, prompt pieces and codec) and seeded random weights; optionally rigged so
// that the end id always or never wins the output head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

enum class Drama3End {
  // Random head: the end id is drawn like any other token.
  sampled,
  // The end id's logit is far above every other, whatever the row.
  first,
  // The end id's logit is far below every other.
  never,
};

struct Drama3Fixture {
  // general.file_type: 0 F32, 1 F16, 7 Q8_0, 14 Q4_K... (rows that do not fit a block fall back
  // to Q8_0, then F16; codec matrices are F16 outside an F32 file).
  uint32_t file_type = 0;
  uint32_t seed = 1;
  uint32_t sample_rate = 16000;
  std::vector<std::string> languages = {"en", "zh"};
  // Text model.
  uint32_t hidden = 16;
  std::vector<std::string> layer_types = {"linear_attention", "full_attention"};
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t rotary_dim = 4;
  uint32_t key_heads = 2;
  uint32_t value_heads = 4;
  uint32_t key_dim = 8;
  uint32_t value_dim = 8;
  uint32_t kernel = 4;
  uint32_t experts = 4;
  uint32_t experts_per_token = 2;
  uint32_t expert_width = 8;
  uint32_t shared_width = 12;
  bool norm_topk = true;
  float rms_eps = 1e-6f;
  float rope_theta = 10000.0f;
  // Audio decoder.
  uint32_t ad_heads = 2;
  uint32_t ad_kv_heads = 1;
  uint32_t ad_head_dim = 8;
  uint32_t ad_rotary_dim = 4;
  uint32_t ad_intermediate = 24;
  // Codes per codebook (also the codec's codebook sizes and the number of semantic ids).
  uint32_t codes = 16;
  uint32_t codebooks = 3;
  uint32_t shared_blocks = 1;
  uint32_t backbone_codebooks = 1;
  float ad_eps = 1e-5f;
  float ad_rope_base = 10000.0f;
  // Sampling and generation.
  float temperature = 0.8f;
  float top_p = 0.9f;
  uint32_t top_k = 10;
  uint32_t repeat_window = 8;
  float repeat_temperature = 1.0f;
  uint32_t repeat_top_k = 5;
  float repeat_top_p = 1.0f;
  uint32_t default_frames = 40;
  uint32_t max_frames = 320;
  uint32_t max_prompt_rows = 256;
  uint32_t chunk_bytes = 120;
  uint32_t chunk_speakers = 2;
  uint32_t recent_turns = 1;
  uint32_t speakers = 2;
  // Codec: hop = product of encoder_rates · product of downsample_factors.
  uint32_t encoder_dim = 4;
  std::vector<int32_t> encoder_rates = {2};
  std::vector<int32_t> decoder_rates = {2};
  std::vector<int32_t> downsample_factors = {2};
  uint32_t decoder_dim = 16;
  uint32_t codebook_dim = 4;
  uint32_t codec_layers = 1;
  uint32_t codec_heads = 2;
  uint32_t codec_window = 4;
  std::string codec_sha256 = "5d41402abc4b2a76b9719d911017c592ae1c1d8d0b3c5e0d8e1d2a6b7c8f9e0a";
  Drama3End end = Drama3End::sampled;
};

// The writer of a complete file; copy it and change keys or tensors for a mutated file.
GgufWriter drama3_writer(const Drama3Fixture& fixture);

// The catalogue's text-model widths (hidden 2048, attention and linear-attention heads, experts
// of 512 with 8 chosen, 1024 codes), for benchmarks; layers and expert counts stay the caller's.
void use_catalogue_text_widths(Drama3Fixture& fixture);

// The fixture's vocabulary: ids 0..255 byte tokens, then words, then the added tokens.
const std::vector<std::string>& drama3_tokens();
std::vector<std::string> drama3_merges();
// Ids of added tokens and the prompt pieces' texts, as written to the file.
std::vector<int32_t> drama3_added_ids();
// The end id and the first semantic id of a fixture (the end id is the first id after the
// tokens, the semantic ids follow it).
uint32_t drama3_end_id();
uint32_t drama3_semantic_start();
// The letters-only split pattern the engine's BPE tokenizer knows.
const std::string& drama3_pretokenizer();

}  // namespace speech::fixtures
