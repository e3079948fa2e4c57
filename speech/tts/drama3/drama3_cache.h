// Keys and values of the attention layers of the DRAMA-3 text model and audio decoder, kept on
// the device for a fixed number of rows; values are stored transposed (a row along axis 0), so
// that the product of values and weights runs over contiguous rows.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph.h"

namespace speech {

class Drama3KvCache {
 public:
  Drama3KvCache(ggml_backend_t backend, int32_t layers, int32_t head_dim, int32_t kv_heads, uint64_t rows);
  ~Drama3KvCache();
  Drama3KvCache(const Drama3KvCache&) = delete;
  Drama3KvCache& operator=(const Drama3KvCache&) = delete;

  // Stores k and v ([head_dim, kv_heads, n]) at rows position .. position + n - 1 and attends
  // q ([head_dim, heads, n]) over rows 0 .. position + n - 1; the result is [heads·head_dim, n].
  ggml_tensor* attend(Graph& graph, int32_t layer, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                      uint64_t position, ggml_tensor* mask) const;

  uint64_t rows() const noexcept { return rows_; }
  // [head_dim, rows, kv_heads] and [rows, head_dim, kv_heads].
  ggml_tensor* keys(int32_t layer) const { return keys_.at(static_cast<size_t>(layer)); }
  ggml_tensor* values(int32_t layer) const { return values_.at(static_cast<size_t>(layer)); }

 private:
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  std::vector<ggml_tensor*> keys_;
  std::vector<ggml_tensor*> values_;
  uint64_t rows_ = 0;
};

// None for a single row; else [position + n, n] of 0 and -infinity (row j hidden from new row i
// when j > position + i).
ggml_tensor* drama3_causal_mask(Graph& graph, uint64_t position, int64_t n);
// start, start + 1, ... start + n - 1, for RoPE.
ggml_tensor* drama3_positions(Graph& graph, int64_t start, int64_t n);

}  // namespace speech
