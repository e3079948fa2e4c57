// Tiny Irodori-TTS model files and voice files with the real keys, tensor names and shapes and
// small seeded random weights, for both text backbones and both flows, with or without
// caption conditioning and a null speaker; older layouts leave out the keys they lacked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct IrodoriFixture {
  // 3 is current; 2 lacks text.backbone and tokenizer.model; 1 also lacks the caption, the
  // null speaker and (rf_velocity) sampler.speaker_kv_min_t. Older layouts must keep
  // backbone "modernbert", tokenizer "unigram", caption false and null_speaker false.
  uint32_t layout = 3;
  // general.file_type: 0 F32, 1 F16, 7 Q8_0 (rows that do not fit Q8_0 blocks stay F16).
  uint32_t file_type = 0;
  uint32_t seed = 1;
  std::string backbone = "modernbert";  // or "t5gemma2"
  std::string flow = "rf_velocity";     // or "meanflow"
  bool caption = false;
  bool null_speaker = false;
  std::string tokenizer = "unigram";  // or "bpe"
  uint32_t sample_rate = 16000;
  std::string name = "Irodori-TTS Tiny";
  std::string repo_url = "https://huggingface.co/tovami/irodori-tts-tiny";
  std::string revision = "abc123";
  std::string codec_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  uint32_t latent = 4;  // Z
  float norm_eps = 1e-5f;
  float rope_theta = 10000.0f;
  // Text encoder.
  uint32_t text_hidden = 32;  // H
  uint32_t text_heads = 4;    // nh
  uint32_t text_kv_heads = 2;
  uint32_t text_head_dim = 8;
  uint32_t text_dim = 24;  // T
  uint32_t text_layers = 3;
  std::vector<int32_t> layer_global = {1, 0, 0};
  uint32_t text_ffn = 64;       // Ft
  uint32_t text_residual = 16;  // Rt
  uint32_t text_window = 4;
  uint32_t window_before = 2;
  uint32_t window_after = 3;
  float rope_scale_global = 8.0f;
  float query_pre_attn_scalar = 8.0f;
  uint32_t text_max_tokens = 64;
  // Speaker encoder.
  uint32_t speaker_dim = 16;  // S
  uint32_t speaker_heads = 2;
  uint32_t patch_size = 2;
  uint32_t speaker_layers = 2;
  uint32_t speaker_ffn = 24;  // Fs
  // Duration predictor.
  uint32_t duration_layers = 2;
  uint32_t duration_dim = 8;  // D
  // Diffusion transformer.
  uint32_t dit_dim = 32;  // E
  uint32_t dit_heads = 4;
  uint32_t timestep_dim = 16;  // Tt
  uint32_t dit_layers = 2;
  uint32_t dit_ffn = 64;  // Fe
  uint32_t adapter_rank = 4;  // R
  // Caption.
  uint32_t caption_dim = 20;  // C (layout 1 files take T)
  uint32_t caption_residual = 8;
  uint32_t caption_max_tokens = 32;
  // Sampler, lengths, references, tail.
  uint32_t default_steps = 4;
  float cfg_text = 3.0f;
  float cfg_speaker = 5.0f;
  float cfg_caption = 3.0f;
  float cfg_min_t = 0.5f;
  float cfg_max_t = 1.0f;
  float speaker_kv_min_t = 0.9f;
  float min_seconds = 0.1f;
  float max_seconds = 4.0f;
  float min_speed = 0.5f;
  float max_speed = 2.0f;
  float reference_max_seconds = 10.0f;
  float reference_lufs = -16.0f;
  uint32_t tail_window = 4;
  float tail_std_threshold = 0.05f;
  float tail_mean_threshold = 0.1f;
  // Tokenizer: left empty, the fixture's own table (see irodori_fixture_tokens); given, used as
  // they are (scores only for unigram, merges only for bpe).
  std::vector<std::string> tokens;
  std::vector<double> scores;
  std::vector<int32_t> merges_left;
  std::vector<int32_t> merges_right;
  std::vector<int32_t> added_ids;
  uint32_t bos_id = 1;
  uint32_t unknown_id = 3;
  uint32_t eoi_id = 4;
  // Codec.
  uint32_t hop_length = 64;
  std::vector<int32_t> encoder_rates = {2, 4, 8};
  std::vector<int32_t> decoder_rates = {8, 4, 2};
  uint32_t encoder_in = 2;    // Wi
  uint32_t encoder_out = 8;   // Wo
  uint32_t decoder_in = 8;    // Wd
};

// The fixture's tokenizer table: "<pad>", "<s>", "</s>", "<unk>", "<eoi>", the 256 byte
// pieces "<0x00>".."<0xFF>", then word pieces (with "▁"), then the added tokens "[laugh]" and
// "[la]".
const std::vector<std::string>& irodori_fixture_tokens();
// Unigram scores of that table, and its BPE merges (pairs of ids) and added ids.
std::vector<double> irodori_fixture_scores();
void irodori_fixture_merges(std::vector<int32_t>& left, std::vector<int32_t>& right);
std::vector<int32_t> irodori_fixture_added_ids();

GgufWriter irodori_writer(const IrodoriFixture& fixture);

struct IrodoriVoiceFixture {
  // 2 is current; 1 is a single recording with reference_seconds and reference_sample_rate.
  uint32_t layout = 2;
  std::string source = "references";  // or "embedding"
  std::string codec_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::vector<float> seconds = {1.0f};
  std::vector<int32_t> sample_rates = {16000};
  bool normalized = true;
  float lufs = -16.0f;
  std::string device_kind = "cpu";
  // The model's general.source.url, for an embedding voice.
  std::string model = "https://huggingface.co/tovami/irodori-tts-tiny/tree/abc123";
  // The tensor: (width, rows), "latent" for references (width Z), "speaker" for an embedding
  // (width S).
  int64_t width = 4;
  int64_t rows = 12;
  uint32_t seed = 2;
};

GgufWriter irodori_voice_writer(const IrodoriVoiceFixture& fixture);

}  // namespace speech::fixtures
