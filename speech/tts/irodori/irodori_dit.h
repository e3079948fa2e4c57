// The Irodori-TTS diffusion transformer: one velocity evaluation of the latent frames under the
// text, speaker and caption conditions, every guidance branch of a step in one batch. Also the
// layer builders it shares with the duration predictor and the speaker encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {

// Layer builders over one graph's context and the model's tensors.
struct IrodoriLayers {
  ggml_context* context;
  const ModelFile& file;
  float eps;
  bool two_products;
  // Whether the graph runs on the CPU backend, which computes this code's own nodes.
  bool cpu;

  // name.weight times x plus name.bias, at F32 precision.
  ggml_tensor* linear(ggml_tensor* x, const std::string& name) const;
  // ffn_down (SiLU(ffn_gate x) * ffn_up x), no biases.
  ggml_tensor* feed_forward(ggml_tensor* x, const std::string& prefix) const;
  // q (head_dim, heads, queries, batch), k and v (head_dim, heads, keys, batch), mask null or
  // F16 (keys, queries, 1, batch); with two products a mask may be wider than the keys (slots
  // past them are zero keys it must hide). k_more and v_more, when given, are keys and values
  // of the same layout that follow k's and v's; the output is multiplied by the logistic of
  // gate_logits (head_dim * heads, queries x batch) when given. Gives (head_dim * heads,
  // queries, batch).
  ggml_tensor* attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         ggml_tensor* k_more = nullptr, ggml_tensor* v_more = nullptr,
                         ggml_tensor* gate_logits = nullptr) const;
  // x times the tensor name at F32 precision.
  ggml_tensor* product(const std::string& name, ggml_tensor* x) const;
};

// The conditions of one synthesis, read by every step; rows in order, row-major.
struct DitConditions {
  std::vector<float> text;
  int32_t text_rows = 0;
  std::vector<float> speaker;
  // 0 or less: no speaker condition.
  int32_t speaker_rows = 0;
  // Used by branches of speaker mode 2 in place of the speaker rows; as many values.
  std::vector<float> alternative_speaker;
  std::vector<float> caption;
  // 0 or less: no caption.
  int32_t caption_rows = 0;
};

// One entry of a step's batch; the first entry of a list is the fully conditioned branch.
struct GuidanceBranch {
  bool text = true;
  // 0 speaker keys used, 1 masked, 2 taken from the alternative speaker rows.
  int32_t speaker_mode = 0;
  bool speaker_scaled = true;
  bool caption = true;
};

// Speaker keys and values of scaled branches are multiplied by scale in blocks below layers,
// unless scale equals 1.
struct SpeakerKvScale {
  float scale = 1.0f;
  int32_t layers = 0;
};

// The widths of the DiT, from the model's keys.
struct IrodoriDitShape {
  bool meanflow = false;
  int32_t dim = 0;
  int32_t num_heads = 0;
  int32_t num_layers = 0;
  int32_t timestep_dim = 0;
  int32_t latent_dim = 0;
  float norm_eps = 1e-6f;
  float rope_theta = 10000.0f;

  static IrodoriDitShape from(const IrodoriConfig& config);
  // The settings of a checked file.
  static IrodoriDitShape read(const ModelFile& file) { return from(read_irodori_config(file)); }
  int32_t head_dim() const { return dim / num_heads; }
};

// out = x / (1 + e^-g), element by element: the attention's output gate on the CPU.
void logistic_gate(const float* x, const float* g, float* out, int64_t n);
// cos then sin of 1000 t at width/2 frequencies; an odd width leaves the last value 0.
std::vector<float> timestep_embedding(float t, int32_t width);
// Whether the backend computes flash attention over heads of that width.
bool supports_flash_attention(ggml_backend_t backend, int64_t head_width);
// True (two matrix products) everywhere but on Metal with flash attention for the width; logs
// the choice under the component's name.
bool choose_attention_path(ggml_backend_t backend, int64_t head_width, std::string_view component);

class IrodoriDit;

// Every block's keys and values of the text, speaker (and alternative) and caption rows: they
// do not change between the steps of a synthesis, so they are computed once and kept on the
// device.
class DitConditionKeys {
 public:
  struct Block {
    ggml_tensor* text_k = nullptr;
    ggml_tensor* text_v = nullptr;
    ggml_tensor* speaker_k = nullptr;
    ggml_tensor* speaker_v = nullptr;
    ggml_tensor* alternative_k = nullptr;
    ggml_tensor* alternative_v = nullptr;
    ggml_tensor* caption_k = nullptr;
    ggml_tensor* caption_v = nullptr;
  };

  DitConditionKeys(const IrodoriDit& dit, const DitConditions& conditions, ggml_backend_t backend);
  ~DitConditionKeys();
  DitConditionKeys(const DitConditionKeys&) = delete;
  DitConditionKeys& operator=(const DitConditionKeys&) = delete;

  const Block& block(int32_t n) const { return blocks_.at(static_cast<size_t>(n)); }
  // Whether these were computed from conditions of those sizes.
  bool fits(const DitConditions& conditions) const;

 private:
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::vector<Block> blocks_;
  int32_t text_rows_ = 0, speaker_rows_ = 0, caption_rows_ = 0;
};

class IrodoriDit {
 public:
  IrodoriDit(const ModelFile& file, ggml_backend_t backend);
  IrodoriDit(const ModelFile& file, const IrodoriConfig& config, ggml_backend_t backend);

  // The velocities (latent_dim, frames, B) of x (frames x latent_dim values, frame-major) at
  // time t, one per branch; delta is the step's length (meanflow only). Only builds.
  // With `kept` (made from these conditions) the blocks read the conditions' keys and values
  // from it instead of computing them.
  ggml_tensor* build(Graph& graph, std::span<const float> x, int32_t frames, float t, float delta,
                     const DitConditions& conditions, std::span<const GuidanceBranch> branches,
                     SpeakerKvScale kv_scale, const DitConditionKeys* kept = nullptr) const;
  // One block's keys and values of the conditions given as graph inputs (speaker, alternative
  // and caption may be null).
  DitConditionKeys::Block condition_keys(const IrodoriLayers& layers, int32_t n, ggml_tensor* text,
                                         ggml_tensor* speaker, ggml_tensor* alternative, ggml_tensor* caption) const;

  const IrodoriDitShape& shape() const noexcept { return shape_; }
  const ModelFile& file() const noexcept { return file_; }
  bool meanflow() const noexcept { return shape_.meanflow; }
  bool two_products() const noexcept { return two_products_; }
  // For tests: take the given attention path whatever the backend.
  void force_attention_path(bool two_products) noexcept { two_products_ = two_products; }

 private:
  ggml_tensor* condition(const IrodoriLayers& layers, const std::string& prefix, ggml_tensor* e) const;
  ggml_tensor* modulation(const IrodoriLayers& layers, ggml_tensor* c, const std::string& group,
                          int kind) const;

  const ModelFile& file_;
  IrodoriDitShape shape_;
  bool two_products_ = true;
  bool cpu_ = false;
};

}  // namespace speech
