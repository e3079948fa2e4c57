// The DRAMA-3 audio decoder: draws a frame's codes after its first, codebook after codebook,
// from the text model's last hidden state. Shared enrichment layers refine the state with the
// embedding of the frame's first code; one layer per codebook then takes the code just drawn
// and feeds a head whose logits give the next codebook's code. Every layer attends causally
// over all earlier rows through its own key/value cache, one row behind the text model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"
#include "speech/tts/drama3/drama3_cache.h"

namespace speech {

class Drama3AudioDecoder {
 public:
  // Turns one codebook's logits (vocab_size values) into its code; called with codebooks
  // 1 .. num_codebooks - 1 in order.
  using DrawCode = std::function<int32_t(int32_t codebook, std::span<const float> logits)>;

  Drama3AudioDecoder(const ModelFile& model, ggml_backend_t backend);
  ~Drama3AudioDecoder();
  Drama3AudioDecoder(const Drama3AudioDecoder&) = delete;
  Drama3AudioDecoder& operator=(const Drama3AudioDecoder&) = delete;

  // Starts a sequence of `rows` rows and sizes the graph memory for the largest prefill piece
  // a prompt of `prompt_rows` rows can need; position 0 afterwards.
  void reserve(int64_t rows, int64_t prompt_rows);
  // A cache of at least `rows` rows (kept when large enough), position 0.
  void reset(int64_t rows);
  // Back to an earlier row; the cached rows stay to be overwritten.
  void rewind(int64_t position);
  // states: count x dim hidden states of the text model; rows: count + 1 rows of
  // num_codebooks + 1 values (token, codes), the count rows and the one after them.
  void prefill(std::span<const float> states, std::span<const int32_t> rows, int64_t count);
  // The frame's num_codebooks codes into `codes`: c0 from the token, the others drawn. state is
  // the text model's state of the row just run, row that row, token the one drawn after it.
  void draw_frame(std::vector<int32_t>& codes, std::span<const float> state, std::span<const int32_t> row,
                  int32_t token, const DrawCode& draw);

  int64_t position() const noexcept { return position_; }
  int32_t dim() const noexcept { return dim_; }
  int32_t num_codebooks() const noexcept { return num_codebooks_; }
  int32_t vocab_size() const noexcept { return vocab_size_; }
  int32_t layer_count() const noexcept { return shared_layers_ + num_codebooks_ - 1; }
  // "ad.shared.N." for the shared layers, then "ad.layer.N.".
  std::string layer_prefix(int32_t layer) const;

 private:
  struct RunInputs {
    int64_t start = 0;
    int64_t n = 0;
    ggml_tensor* positions = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* semantic_mask = nullptr;
    ggml_tensor* codebook_sum = nullptr;
  };

  bool is_semantic(int32_t token) const noexcept;
  int32_t clamp_code(int32_t code) const noexcept;
  ggml_tensor* norm(Graph& graph, ggml_tensor* x, const std::string& prefix, const char* name) const;
  RunInputs run_inputs(Graph& graph, std::span<const int32_t> rows, int64_t n, const std::vector<float>& semantic,
                       bool with_sum) const;
  ggml_tensor* build_layer(Graph& graph, int32_t layer, ggml_tensor* h, ggml_tensor* ids,
                           const RunInputs& inputs) const;
  ggml_tensor* build_prefill(Graph& graph, ggml_tensor* h, std::span<const int32_t> rows, int64_t n) const;

  ggml_backend_t backend_;
  const ModelFile& model_;
  AllocatorPtr allocator_;
  int32_t dim_;
  int32_t n_head_;
  int32_t n_local_heads_;
  int32_t head_dim_;
  int32_t rotary_dim_;
  int32_t num_codebooks_;
  int32_t vocab_size_;
  int32_t shared_layers_;
  int32_t vq_backbone_codebooks_;
  float norm_eps_;
  float rope_base_;
  int32_t semantic_start_;
  int32_t semantic_end_;
  std::unique_ptr<Drama3KvCache> cache_;
  int64_t position_ = 0;
};

}  // namespace speech
