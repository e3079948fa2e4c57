// The Irodori-TTS model file and its voice files: the keys in the order they are checked, the
// tensors each backbone, flow and caption setting calls for, the upgrades of older layouts,
// and the settings and widths the networks read once a file has passed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

inline constexpr uint32_t irodori_tts_layout_number = 3;
inline constexpr uint32_t irodori_voice_layout_number = 2;
inline constexpr const char* irodori_voice_advice =
    "make it again from its WAVE files with speech voice MODEL REFERENCE.wav... VOICE.gguf";

// The model files' layout, with the check below as its tensor list and the upgrade of
// layouts 1 and 2.
Layout irodori_tts_layout();
std::vector<TensorSpec> irodori_tts_tensors(const ModelFile& file);
void upgrade_irodori_tts_file(ModelFile& file);

// The voice files' layout for one loaded model; it refers to the model's file, which must
// outlive it.
Layout irodori_voice_layout(const ModelFile& model);
std::vector<TensorSpec> irodori_voice_tensors(const ModelFile& model, const ModelFile& voice);
void upgrade_irodori_voice_file(ModelFile& voice);

// Parts of the check, for the networks that build the same names.
void require_even_head_width(const ModelFile& file, const std::string& width_key, int64_t width,
                             const std::string& heads_key, int64_t heads);
// The strides of a rate list: each even and at least 2, multiplying to the hop length.
std::vector<int32_t> read_codec_rates(const ModelFile& file, const std::string& key, int64_t hop);
void add_projection_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t in, int64_t residual,
                          int64_t out);
void add_residual_unit_specs(std::vector<TensorSpec>& list, const std::string& block_prefix, int64_t width);
void add_time_condition_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t timestep_dim,
                              int64_t dim);

enum class IrodoriFlow { rf_velocity, meanflow };
enum class IrodoriBackbone { modernbert, t5gemma2 };
enum class IrodoriTokenizerModel { unigram, bpe };

// The text encoder's settings and widths.
struct IrodoriTextConfig {
  IrodoriBackbone backbone = IrodoriBackbone::modernbert;
  int64_t hidden = 0;       // H
  int64_t heads = 0;        // nh
  int64_t kv_heads = 0;     // nkv (nh for modernbert)
  int64_t head_dim = 0;     // hd (H / nh for modernbert)
  int64_t dim = 0;          // T, the projection's output
  int64_t layers = 0;       // Lt
  int64_t ffn = 0;          // Ft
  int64_t residual = 0;     // Rt
  uint32_t max_tokens = 0;
  float norm_eps = 0;
  float rope_theta_global = 0;
  float rope_theta_local = 0;
  std::vector<int32_t> layer_global;
  // modernbert
  uint32_t window = 0;
  // t5gemma2
  uint32_t window_before = 0;
  uint32_t window_after = 0;
  uint32_t eoi_id = 0;
  float rope_scale_global = 1;
  float query_pre_attn_scalar = 0;
};

// The guidance defaults of an rf_velocity file.
struct IrodoriGuidanceDefaults {
  float cfg_text = 0;
  float cfg_speaker = 0;
  float cfg_min_t = 0;
  float cfg_max_t = 0;
  float speaker_kv_min_t = 0;
  // Only with caption conditioning.
  std::optional<float> cfg_caption;
};

// Everything a checked file says about its networks. Tensors are taken from the file by their
// names (ModelFile::tensor), which the functions below spell.
struct IrodoriConfig {
  uint32_t sample_rate = 0;
  IrodoriFlow flow = IrodoriFlow::rf_velocity;
  int64_t latent_dim = 0;   // Z
  float norm_eps = 0;
  float rope_theta = 0;
  IrodoriTextConfig text;
  // Speaker encoder.
  int64_t speaker_dim = 0;     // S
  int64_t speaker_heads = 0;   // hs
  int64_t patch_size = 0;      // P
  int64_t speaker_layers = 0;  // Ls
  int64_t speaker_ffn = 0;     // Fs
  // Duration predictor.
  int64_t duration_layers = 0;  // Ld
  int64_t duration_dim = 0;     // D
  bool null_speaker = false;
  // Diffusion transformer.
  int64_t dit_dim = 0;        // E
  int64_t dit_heads = 0;      // he
  int64_t timestep_dim = 0;   // Tt
  int64_t dit_layers = 0;     // Le
  int64_t dit_ffn = 0;        // Fe
  int64_t adapter_rank = 0;   // R
  // Caption.
  bool caption_condition = false;
  int64_t caption_dim = 0;          // C
  int64_t caption_residual = 0;     // Rc, 0 without caption conditioning
  int64_t caption_max_tokens = 0;   // 0 without caption conditioning
  // Sampler, lengths, references and tail.
  int64_t default_steps = 0;
  std::optional<IrodoriGuidanceDefaults> guidance;  // rf_velocity only
  float min_seconds = 0;
  float max_seconds = 0;
  float min_speed = 0;
  float max_speed = 0;
  float reference_max_seconds = 0;
  float reference_lufs = 0;
  uint32_t tail_window = 0;
  float tail_std_threshold = 0;
  float tail_mean_threshold = 0;
  // Tokenizer.
  IrodoriTokenizerModel tokenizer = IrodoriTokenizerModel::unigram;
  int64_t vocabulary = 0;  // V
  uint32_t bos_id = 0;
  uint32_t unknown_id = 0;
  // Codec.
  uint32_t hop_length = 0;
  std::vector<int32_t> encoder_rates;
  std::vector<int32_t> decoder_rates;
  std::string codec_sha256;
  int64_t encoder_in = 0;     // Wi
  int64_t encoder_out = 0;    // Wo
  int64_t decoder_in = 0;     // Wd
  // w(0) .. w(n): the encoder's width before each block and after the last (Wenc).
  std::vector<int64_t> encoder_widths;
  // v(0) .. v(n): the decoder's width before each block and after the last (Wdec).
  std::vector<int64_t> decoder_widths;
};

// The settings of a file that has passed irodori_tts_tensors.
IrodoriConfig read_irodori_config(const ModelFile& file);

// "dit.blk.3.attn_q": a block tensor's name.
std::string irodori_block_name(const std::string& prefix, int64_t block, const std::string& name);

}  // namespace speech
