/*
 * Allocates one key and one value tensor per layer for the full number of rows, and adds the nodes
 * to a caller's graph that write new rows into them and attend over all rows so far. Nothing is
 * computed until that graph runs. The position belongs to the caller, who advances it by n after
 * each step and builds the mask from the same position and n.
 */
#include "speech/tts/drama3/drama3_cache.h"

#include <cmath>
#include <limits>

#include "speech/core/error.h"

namespace speech {

Drama3KvCache::Drama3KvCache(ggml_backend_t backend, int32_t layers, int32_t head_dim, int32_t kv_heads,
                             uint64_t rows)
    : rows_(rows) {
  // Room for two tensor headers per layer and no data: the last argument turns off allocation in
  // the context, and the data comes from the backend buffer below.
  ggml_init_params params{ggml_tensor_overhead() * 2 * static_cast<size_t>(layers), nullptr, true};
  context_ = ggml_init(params);
  if (context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context");
  const auto r = static_cast<int64_t>(rows);
  for (int32_t layer = 0; layer < layers; ++layer) {
    keys_.push_back(ggml_new_tensor_3d(context_, GGML_TYPE_F32, head_dim, r, kv_heads));
    values_.push_back(ggml_new_tensor_3d(context_, GGML_TYPE_F32, r, head_dim, kv_heads));
  }
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (buffer_ == nullptr) {
    // A constructor that throws gets no destructor call, so the context is freed by hand.
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot allocate the keys and values of " + std::to_string(rows) + " rows");
  }
}

Drama3KvCache::~Drama3KvCache() {
  ggml_backend_buffer_free(buffer_);
  ggml_free(context_);
}

// position + n must not exceed rows(), and heads must be a multiple of kv_heads so that the
// products can repeat the key heads over the query heads.
ggml_tensor* Drama3KvCache::attend(Graph& graph, int32_t layer, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   uint64_t position, ggml_tensor* mask) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* keys = keys_.at(static_cast<size_t>(layer));
  ggml_tensor* values = values_.at(static_cast<size_t>(layer));
  const int64_t head_dim = q->ne[0];
  const int64_t heads = q->ne[1];
  const int64_t n = q->ne[2];
  const int64_t kv_heads = k->ne[1];
  const auto p = static_cast<int64_t>(position);
  ggml_tensor* key_rows =
      ggml_view_3d(ctx, keys, head_dim, n, kv_heads, keys->nb[1], keys->nb[2], static_cast<size_t>(p) * keys->nb[1]);
  graph.store(ggml_permute(ctx, k, 0, 2, 1, 3), key_rows);
  // A row lies along axis 0 here, so the offset counts elements (nb[0]), where the keys count
  // whole rows (nb[1]).
  ggml_tensor* value_rows = ggml_view_3d(ctx, values, n, head_dim, kv_heads, values->nb[1], values->nb[2],
                                         static_cast<size_t>(p) * values->nb[0]);
  graph.store(ggml_permute(ctx, v, 1, 2, 0, 3), value_rows);
  // These views start at row 0 and include the rows just stored, so the stores have to enter the
  // graph first.
  ggml_tensor* all_keys = ggml_view_3d(ctx, keys, head_dim, p + n, kv_heads, keys->nb[1], keys->nb[2], 0);
  ggml_tensor* all_values = ggml_view_3d(ctx, values, p + n, head_dim, kv_heads, values->nb[1], values->nb[2], 0);
  ggml_tensor* scores = graph.mul_mat(all_keys, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)));
  ggml_tensor* weights =
      ggml_soft_max_ext(ctx, scores, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
  ggml_tensor* out = graph.mul_mat(all_values, weights);
  return ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), heads * head_dim, n);
}

ggml_tensor* drama3_causal_mask(Graph& graph, uint64_t position, int64_t n) {
  // A single new row is the last one and has no later row to hide.
  if (n == 1) return nullptr;
  const auto p = static_cast<int64_t>(position);
  const int64_t width = p + n;
  std::vector<float> mask(static_cast<size_t>(width * n), 0.0f);
  for (int64_t i = 0; i < n; ++i) {
    // With position 3 and n 2 the width is 5: new row 0 hides column 4, new row 1 hides nothing.
    for (int64_t j = p + i + 1; j < width; ++j) {
      mask[static_cast<size_t>(i * width + j)] = -std::numeric_limits<float>::infinity();
    }
  }
  return graph.input_f32(mask, width, n);
}

ggml_tensor* drama3_positions(Graph& graph, int64_t start, int64_t n) {
  std::vector<int32_t> positions(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(start + i);
  return graph.input_i32(positions, n);
}

}  // namespace speech
