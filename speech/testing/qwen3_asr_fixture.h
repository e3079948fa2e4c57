// Tiny Qwen3-ASR model files with the real keys, tensor names and shapes, random weights, and
// optionally a "rigged" decoder whose next token depends only on the current one, so that a
// test can force a known token sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct Qwen3AsrFixture {
  // general.file_type: 0 F32, 1 F16, 7 Q8_0.
  uint32_t file_type = 0;
  uint32_t seed = 1;
  uint32_t sample_rate = 16000;
  std::vector<std::string> languages = {"en", "zh"};
  std::vector<std::string> language_names = {"English", "Chinese"};
  // Front end and audio.
  uint32_t n_fft = 64;
  uint32_t hop_length = 32;
  uint32_t n_mels = 16;
  uint32_t min_samples = 1600;
  uint32_t max_samples = 64000;
  uint32_t split_search_samples = 1600;
  uint32_t split_window_samples = 320;
  // Encoder.
  uint32_t d_model = 32;
  uint32_t num_heads = 4;
  uint32_t ffn_dim = 64;
  uint32_t num_layers = 2;
  uint32_t channels = 8;
  uint32_t chunk_frames = 20;
  uint32_t window_frames = 40;
  // Decoder (a rigged decoder needs hidden 64 and intermediate 32).
  uint32_t hidden = 64;
  uint32_t intermediate = 32;
  uint32_t decoder_layers = 2;
  uint32_t heads = 4;
  uint32_t kv_heads = 2;
  uint32_t head_dim = 16;
  uint32_t extra_vocabulary = 4;
  uint32_t max_positions = 1024;
  uint32_t max_new_tokens = 48;
  // A head of its own (dec.output) beside the embedding, as an untied model has.
  bool own_head = false;
  uint32_t repetition_threshold = 4;
  uint32_t repetition_max_period = 8;
  // Rigged decoder: each chain of token texts makes every token go to the next one; a token
  // with no successor repeats itself. At most 31 distinct tokens. Empty: random decoder.
  std::vector<std::vector<std::string>> chains;
};

// The fixture's vocabulary: the 256 byte symbols (id = byte value), a few words, then the
// added tokens.
const std::vector<std::string>& qwen3_asr_tokens();
std::vector<std::string> qwen3_asr_merges();
// The token of one byte, as its symbol text.
std::string qwen3_asr_byte_token(uint8_t byte);
int32_t qwen3_asr_token_id(const std::string& text);

// A rigged model that hears "hello world" in English in any audio, with or without a requested
// language (its languages: en, zh).
Qwen3AsrFixture qwen3_asr_hello_world();

GgufWriter qwen3_asr_writer(const Qwen3AsrFixture& fixture);
std::string write_qwen3_asr_model(const std::filesystem::path& folder, const Qwen3AsrFixture& fixture,
                                  const std::string& file_name = "qwen3-asr.gguf");

}  // namespace speech::fixtures
