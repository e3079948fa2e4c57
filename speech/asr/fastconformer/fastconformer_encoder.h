// The FastConformer encoder as nodes of a caller's graph: convolutional subsampling, then
// conformer blocks (half-step feed-forward, relative-position self-attention, convolution
// module, feed-forward, closing norm). Projected positions are kept per model on the device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech/core/graph.h"
#include "speech/core/model_file.h"

namespace speech {

// Rows of d floats for the relative positions half_width .. -half_width.
std::vector<float> position_table(int64_t half_width, int64_t d, float base);

// Every block's attn_pos.weight times the position table, times scale, computed once on the device.
class PositionStore {
 public:
  PositionStore(const ModelFile& file, ggml_backend_t backend, const std::vector<float>& table, int64_t rows,
                int64_t d, int32_t blocks, float scale = 1.0f);
  ~PositionStore();
  PositionStore(const PositionStore&) = delete;
  PositionStore& operator=(const PositionStore&) = delete;
  ggml_tensor* positions(const std::string& key) const { return positions_.at(key); }

 private:
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::map<std::string, ggml_tensor*> positions_;
};

// What one encoder graph uses for its attention.
struct AttentionPositions {
  ggml_tensor* table = nullptr;
  ggml_tensor* mask = nullptr;
};

// The local attention mask: g + 3n columns per query slot, n slots, nc chunks.
std::vector<float> local_attention_mask(int64_t frames, int64_t context, int64_t global_tokens);

class FastConformerEncoder {
 public:
  FastConformerEncoder(const ModelFile& file, ggml_backend_t backend);
  ~FastConformerEncoder();
  FastConformerEncoder(const FastConformerEncoder&) = delete;
  FastConformerEncoder& operator=(const FastConformerEncoder&) = delete;

  // d by T encoder frames from M * T_f features.
  ggml_tensor* build(Graph& graph, std::span<const float> features, int64_t feature_frames);

  int32_t stages() const noexcept { return stages_; }
  int64_t factor() const noexcept { return int64_t{1} << stages_; }
  int64_t position_context() const noexcept { return context_e_; }
  bool has_position_store() const noexcept { return static_cast<bool>(store_); }
  // For tests: a smaller stored position context, so that short audio takes the table path.
  void limit_position_context(int64_t context) noexcept { context_e_ = context; }
  // For benchmarks: the graphs built from now on use ggml's own nodes for the element-wise
  // chains (false) or, on the CPU, the fused ones.
  void fuse_chains(bool on) noexcept { fused_ = on && on_cpu_; }
  // Encoder frames of a number of feature frames.
  int64_t encoder_frames(int64_t feature_frames) const;

  ggml_tensor* subsample(Graph& graph, std::span<const float> features, int64_t feature_frames) const;
  ggml_tensor* feed_forward(Graph& graph, ggml_tensor* x, const std::string& p) const;
  ggml_tensor* convolution(Graph& graph, ggml_tensor* x, const std::string& p) const;
  ggml_tensor* layer_norm(Graph& graph, ggml_tensor* x, const std::string& name) const;
  ggml_tensor* linear(Graph& graph, ggml_tensor* x, const std::string& name, bool with_bias) const;
  // The named layer's bias, or null for a model without biases.
  ggml_tensor* bias_of(const std::string& name) const;
  // residual + the named linear layer of x.
  ggml_tensor* residual_after(Graph& graph, ggml_tensor* x, const std::string& name, ggml_tensor* residual) const;
  AttentionPositions positions(Graph& graph, int64_t frames);
  ggml_tensor* self_attention(Graph& graph, ggml_tensor* x, const std::string& p, const AttentionPositions& positions) const;
  ggml_tensor* local_attention(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               const AttentionPositions& positions, const std::string& p) const;

 private:
  // Full attention adds the position scores as flash attention's mask, which is not scaled: the
  // stored positions carry the scale instead.
  float position_scale() const noexcept;
  // The named weights as one matrix where the file put them one after another in memory (q, k
  // and v; the two halves of the first pointwise convolution), or null.
  ggml_tensor* joined(const std::string& name) const;
  void join_adjacent_weights();

  std::unique_ptr<PositionStore> store_;
  ggml_backend_t backend_;
  const ModelFile* file_;
  int32_t mels_;
  int32_t d_;
  int32_t blocks_;
  int32_t heads_;
  int32_t kernel_;
  int32_t stages_;
  float norm_eps_;
  float pos_base_;
  float input_scale_;
  float ff_factor_;
  bool use_bias_;
  // On the CPU the element-wise chains run as single nodes (fastconformer_nodes.h).
  bool on_cpu_;
  bool fused_;
  static constexpr float kOne = 1.0f;
  bool local_;
  int32_t context_a_ = 0;
  int32_t global_g_ = 0;
  int64_t context_e_ = -1;
  // Matrices over weights the file holds: each reads the memory of its first part onward.
  ggml_context* joined_context_ = nullptr;
  std::map<std::string, ggml_tensor*> joined_;
};

}  // namespace speech
