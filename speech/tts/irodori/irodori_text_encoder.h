// The Irodori-TTS text and caption encoders: a ModernBERT or T5Gemma 2 backbone over token ids
// and a projection head, "text." for the text condition and "caption." for the caption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ggml.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {

struct IrodoriTextShape {
  bool is_t5gemma2 = false;
  int32_t hidden_size = 0;
  int32_t num_heads = 0;
  int32_t num_layers = 0;
  int32_t dim = 0;
  int32_t max_tokens = 0;
  float text_norm_eps = 1e-6f;
  float norm_eps = 1e-6f;
  float rope_theta_global = 10000.0f;
  float rope_theta_local = 10000.0f;
  std::vector<int32_t> layer_global;
  int32_t window = 0;
  int32_t window_before = 0;
  int32_t window_after = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t eoi_id = -1;
  float rope_freq_scale_global = 1.0f;
  float attn_scale = 1.0f;

  static IrodoriTextShape from(const IrodoriConfig& config);
  // The settings of a checked file.
  static IrodoriTextShape read(const ModelFile& file) { return from(read_irodori_config(file)); }
};

class IrodoriTextEncoder {
 public:
  explicit IrodoriTextEncoder(const ModelFile& file);
  IrodoriTextEncoder(const ModelFile& file, const IrodoriConfig& config);

  // The condition (D, n) of n >= 1 ids: the text's with caption false, else the caption's.
  // Adds inputs and nodes to the graph only.
  ggml_tensor* encode(Graph& graph, std::span<const int32_t> token_ids, bool caption) const;

  const IrodoriTextShape& shape() const noexcept { return shape_; }

 private:
  struct Inputs;
  ggml_tensor* build_modernbert(Graph& graph, const Inputs& in) const;
  ggml_tensor* build_t5gemma2(Graph& graph, const Inputs& in, std::span<const int32_t> ids) const;
  ggml_tensor* attend(Graph& graph, const Inputs& in, int layer, ggml_tensor* q, ggml_tensor* k,
                      ggml_tensor* v) const;
  ggml_tensor* linear(Graph& graph, ggml_tensor* x, const std::string& name) const;

  const ModelFile& file_;
  IrodoriTextShape shape_;
};

}  // namespace speech
