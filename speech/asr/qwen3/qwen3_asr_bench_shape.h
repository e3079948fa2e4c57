/*
 * Fills a test fixture with full-size dimensions, leaving the caller to pick only the weight type
 * and the limit on generated tokens.
 */
#pragma once
// The shape of the released Qwen3-ASR-0.6B, for the benchmarks' random-weight models.
#include <cstdint>

#include "speech/testing/qwen3_asr_fixture.h"

namespace speech::bench {

constexpr uint32_t kQwen3AsrVocabulary = 151936;

inline fixtures::Qwen3AsrFixture qwen3_asr_06b_shape(uint32_t file_type, uint32_t new_tokens) {
  fixtures::Qwen3AsrFixture f;
  f.file_type = file_type;
  f.n_fft = 400;
  f.hop_length = 160;
  f.n_mels = 128;
  f.min_samples = 16000;
  f.max_samples = 16000 * 30;
  f.split_search_samples = 16000 * 2;
  f.split_window_samples = 1600;
  f.d_model = 896;
  f.num_heads = 14;
  f.ffn_dim = 3584;
  f.num_layers = 18;
  f.channels = 480;
  f.chunk_frames = 100;
  f.window_frames = 800;
  f.hidden = 1024;
  f.intermediate = 3072;
  f.decoder_layers = 28;
  f.heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  // Tops up the fixture's own token list so that the two together reach kQwen3AsrVocabulary; the
  // subtraction is unsigned, so the list must not be longer than that.
  f.extra_vocabulary = kQwen3AsrVocabulary - static_cast<uint32_t>(fixtures::qwen3_asr_tokens().size());
  f.max_positions = 4096;
  f.max_new_tokens = new_tokens;
  return f;
}

}  // namespace speech::bench
