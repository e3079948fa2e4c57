// The DRAMA-3 text model: full-attention and Gated DeltaNet layers, each followed by routed
// experts with a shared expert. It runs prompt rows and frames on the device, keeps the
// attention cache and the Gated DeltaNet states between calls, and can keep the states after a
// prompt head and rewind to them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/tts/drama3/drama3_cache.h"

namespace speech {

inline constexpr int32_t drama3_graph_nodes = 32768;
// The most rows one graph of the layer stack holds.
inline constexpr int64_t drama3_piece_rows = 512;

struct Drama3TextConfig {
  std::vector<bool> full_attention;
  int32_t hidden = 0;
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t rotary_dim = 0;
  int32_t key_heads = 0;
  int32_t value_heads = 0;
  int32_t key_dim = 0;
  int32_t value_dim = 0;
  int32_t kernel = 0;
  int32_t experts = 0;
  int32_t experts_per_token = 0;
  bool renormalise = false;
  float eps = 0.0f;
  float theta = 0.0f;
  int32_t codebooks = 0;
  int32_t codes = 0;
  int32_t backbone = 0;
  int32_t semantic_start = 0;
  int32_t semantic_end = 0;
};

Drama3TextConfig read_drama3_text_config(const ModelFile& file);

class Drama3TextModel {
 public:
  // Layers [first_layer, end_layer) run; an end below 0 means all. With a second backend (the
  // CPU holding some experts) the layer graphs run through a scheduler over both.
  Drama3TextModel(const ModelFile& file, ggml_backend_t backend, int first_layer = 0, int end_layer = -1,
                  ggml_backend_t second_backend = nullptr);
  ~Drama3TextModel();
  Drama3TextModel(const Drama3TextModel&) = delete;
  Drama3TextModel& operator=(const Drama3TextModel&) = delete;

  // A new sequence of at most `rows` rows: the attention cache grows when it must, the
  // Gated DeltaNet states start at zero, nothing is kept.
  void reset(int64_t rows);
  // Measures the largest embedding and layer graphs once, so that a shortage shows at load.
  void reserve(int64_t rows, int64_t prompt_rows);
  // Rows of NC + 1 columns (main token, then the frame's codes) to input vectors.
  std::vector<float> embed(std::span<const int32_t> rows, int64_t count);
  // Runs count input vectors at the current position; returns their final hidden states.
  std::vector<float> step(std::span<const float> inputs, int64_t count);
  // One logit per output token from one row's final state.
  std::vector<float> head(std::span<const float> state);
  void keep_states();
  void rewind(int64_t rows);

  const Drama3TextConfig& config() const noexcept { return config_; }
  int64_t position() const noexcept { return position_; }
  int64_t kept_rows() const noexcept { return kept_rows_; }
  int64_t sequence_rows() const noexcept { return sequence_rows_; }
  const Drama3KvCache* cache() const noexcept { return cache_.get(); }
  // The current recurrent state [Dk, Dv, Hv] and convolution state [K - 1, channels] of a
  // Gated DeltaNet layer, by its number among them.
  std::vector<float> recurrent_state(int32_t slot) const;
  std::vector<float> convolution_state(int32_t slot) const;

 private:
  struct States;

  ggml_tensor* embed_rows(Graph& graph, std::span<const int32_t> rows, int64_t count) const;
  ggml_tensor* build_layers(Graph& graph, ggml_tensor* x, int64_t position, int64_t count) const;
  ggml_tensor* build_attention(Graph& graph, int layer, ggml_tensor* h, int64_t position, ggml_tensor* positions,
                               ggml_tensor* mask) const;
  ggml_tensor* build_delta_net(Graph& graph, int layer, ggml_tensor* h, int64_t count) const;
  ggml_tensor* build_experts(Graph& graph, int layer, ggml_tensor* h, int64_t count) const;
  ggml_tensor* norm(Graph& graph, ggml_tensor* y, ggml_tensor* weight) const;
  ggml_tensor* weight(int layer, const char* name) const;

  const ModelFile& file_;
  ggml_backend_t backend_;
  Drama3TextConfig config_;
  int first_layer_ = 0;
  int end_layer_ = 0;
  bool ends_model_ = false;
  std::vector<int32_t> slots_;
  int32_t full_layers_ = 0;
  int32_t linear_layers_ = 0;
  std::unique_ptr<States> states_;
  std::unique_ptr<States> kept_;
  ggml_gallocr_t allocator_ = nullptr;
  ggml_backend_sched_t scheduler_ = nullptr;
  std::unique_ptr<Drama3KvCache> cache_;
  int64_t sequence_rows_ = 0;
  int64_t position_ = 0;
  int64_t kept_rows_ = -1;
};

}  // namespace speech
