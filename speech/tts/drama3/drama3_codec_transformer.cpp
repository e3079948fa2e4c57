// The codec's small transformer: pre-norm layers with RMS norms, interleaved RoPE from
// bfloat16-rounded tables, causal attention within a window of rows, a SiLU-gated
// feed-forward network and per-channel scales on both residual branches.
#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/tts/drama3/drama3_codec_blocks.h"

namespace speech {

// Fills two tables of count rows by d / 2 columns, one row per position from start on; column i
// turns by position / theta^(2i / d). With d = 4 and theta = 10000, column 0 turns by the position
// itself and column 1 by position / 100. d must be even, since each column serves a pair of
// channels.
RopeTables codec_rope_values(int64_t start, int64_t count, int64_t d, float theta) {
  const int64_t half = d / 2;
  RopeTables tables;
  tables.cos.resize(static_cast<size_t>(count * half));
  tables.sin.resize(static_cast<size_t>(count * half));
  for (int64_t r = 0; r < count; ++r) {
    const float position = static_cast<float>(start + r);
    for (int64_t i = 0; i < half; ++i) {
      const float inverse = 1.0f / std::pow(theta, static_cast<float>(2 * i) / static_cast<float>(d));
      const float angle = position * inverse;
      // Only the finished cosine and sine are rounded. The angle stays in float, so the bfloat16
      // step adds no error that grows with the position.
      tables.cos[static_cast<size_t>(r * half + i)] = round_to_bfloat16(std::cos(angle));
      tables.sin[static_cast<size_t>(r * half + i)] = round_to_bfloat16(std::sin(angle));
    }
  }
  return tables;
}

std::pair<ggml_tensor*, ggml_tensor*> CodecGraph::rope_tables(int64_t start, int64_t count, int64_t d,
                                                              float theta) const {
  const RopeTables t = codec_rope_values(start, count, d, theta);
  // The two dimensions of size 1 let one table broadcast over the member of a pair and over the
  // heads in apply_rope().
  return {graph.input_f32(t.cos, 1, d / 2, 1, count), graph.input_f32(t.sin, 1, d / 2, 1, count)};
}

// Rotates each channel pair (2i, 2i + 1) of x, shaped d by heads by rows, by the angle in column i
// of its row. The tables need exactly one row for each row of x, so queries and keys take
// different tables once rows are cached.
ggml_tensor* CodecGraph::apply_rope(ggml_tensor* x, const std::pair<ggml_tensor*, ggml_tensor*>& tables) const {
  const int64_t d = x->ne[0];
  const int64_t heads = x->ne[1];
  const int64_t rows = x->ne[2];
  // The copy makes the data contiguous, which the reshape requires.
  ggml_tensor* pairs = ggml_reshape_4d(ctx(), ggml_cont(ctx(), x), 2, d / 2, heads, rows);
  // Both views step a whole pair at a time; the odd one starts one element later.
  ggml_tensor* even = ggml_view_4d(ctx(), pairs, 1, d / 2, heads, rows, pairs->nb[1], pairs->nb[2], pairs->nb[3], 0);
  ggml_tensor* odd = ggml_view_4d(ctx(), pairs, 1, d / 2, heads, rows, pairs->nb[1], pairs->nb[2], pairs->nb[3],
                                  pairs->nb[0]);
  ggml_tensor* cos = tables.first;
  ggml_tensor* sin = tables.second;
  ggml_tensor* re = ggml_sub(ctx(), ggml_mul(ctx(), even, cos), ggml_mul(ctx(), odd, sin));
  ggml_tensor* ro = ggml_add(ctx(), ggml_mul(ctx(), odd, cos), ggml_mul(ctx(), even, sin));
  // Joining along dimension 0 puts each rotated pair side by side again, so the reshape restores
  // the interleaved channel order.
  return ggml_reshape_3d(ctx(), ggml_concat(ctx(), re, ro, 0), d, heads, rows);
}

// Attends in blocks of at most window query rows, so a score matrix is never wider than 2 * window
// - 1 keys however long the input is. q holds the new rows only, while k and v hold the cached
// rows followed by the new ones. Returns heads * d channels by rows, or null when there are no
// rows; window must be at least 1 for the loop to advance.
ggml_tensor* CodecGraph::window_attention(ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int64_t window,
                                          int64_t cached) const {
  const int64_t d = q->ne[0];
  const int64_t heads = q->ne[1];
  const int64_t rows = q->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  ggml_tensor* joined = nullptr;
  for (int64_t g = 0; g < rows; g += window) {
    const int64_t count = std::min(rows - g, window);
    // The earliest key that the block's first query may see. With window 4, cached 3 and rows 6,
    // the block at g = 0 reads key rows 0 to 6, and the block at g = 4 reads rows 4 to 8.
    const int64_t first = std::max<int64_t>(0, g + cached - window + 1);
    const int64_t n = g + cached + count - first;
    ggml_tensor* qb = ggml_view_3d(ctx(), q, d, heads, count, q->nb[1], q->nb[2], static_cast<size_t>(g) * q->nb[2]);
    ggml_tensor* kb = ggml_view_3d(ctx(), k, d, heads, n, k->nb[1], k->nb[2], static_cast<size_t>(first) * k->nb[2]);
    ggml_tensor* vb = ggml_view_3d(ctx(), v, d, heads, n, v->nb[1], v->nb[2], static_cast<size_t>(first) * v->nb[2]);
    qb = ggml_cont(ctx(), ggml_permute(ctx(), qb, 0, 2, 1, 3));
    kb = ggml_cont(ctx(), ggml_permute(ctx(), kb, 0, 2, 1, 3));
    // Values go to n by d, unlike queries and keys, so that the later product sums over the key
    // rows.
    vb = ggml_cont(ctx(), ggml_permute(ctx(), vb, 1, 2, 0, 3));
    std::vector<float> mask(static_cast<size_t>(n * count));
    for (int64_t i = 0; i < count; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        // Rows from the query back to the key, both counted from the first cached row. With window
        // 4 a query sees itself and the three rows before it; a negative distance is a later row
        // and is masked. Distance 0 is open for each query, so no softmax row is all minus
        // infinity.
        const int64_t back = (cached + g + i) - (first + j);
        mask[static_cast<size_t>(i * n + j)] = back >= 0 && back < window ? 0.0f : minus_infinity;
      }
    }
    ggml_tensor* scores = graph.mul_mat(kb, qb);
    // The softmax applies the scale to the scores before it adds the mask, and the one mask
    // broadcasts over the heads.
    ggml_tensor* weights = ggml_soft_max_ext(ctx(), scores, graph.input_f32(mask, n, count), scale, 0.0f);
    ggml_tensor* out = graph.mul_mat(vb, weights);
    out = ggml_reshape_2d(ctx(), ggml_cont(ctx(), ggml_permute(ctx(), out, 0, 2, 1, 3)), heads * d, count);
    joined = joined == nullptr ? out : ggml_concat(ctx(), joined, out, 1);
  }
  return joined;
}

// position is that of the first row of x. caches, when given, holds for each layer the last input
// rows before the norm, not keys and values, so those are computed again for the cached rows.
// Building the graph replaces the entries with tensors of this graph, whose data exists only once
// it has been computed.
ggml_tensor* CodecGraph::transformer(ggml_tensor* x, const std::string& prefix, const std::string& keys,
                                     int64_t position, std::vector<ggml_tensor*>* caches) const {
  const int layers = model.get_count(keys + "layers");
  const int64_t heads = model.get_size(keys + "heads");
  const int64_t d = model.get_size(keys + "head_dim");
  const int64_t window = model.get_size(keys + "window");
  const float theta = model.get_f32(keys + "rope_base");
  const float eps = model.get_f32(keys + "norm_eps");
  const int64_t width = x->ne[0];
  const int64_t rows = x->ne[1];
  // The first layer's cache speaks for all: each layer must hold the same number of rows.
  const int64_t cached = caches != nullptr && !caches->empty() && (*caches)[0] != nullptr ? (*caches)[0]->ne[1] : 0;

  // Cached rows lie directly before x. At position 10 with 3 cached and 2 new rows, keys take
  // positions 7 to 11 and queries 10 and 11.
  const auto key_tables = rope_tables(position - cached, cached + rows, d, theta);
  const auto query_tables = cached == 0 ? key_tables : rope_tables(position, rows, d, theta);
  for (int i = 0; i < layers; ++i) {
    const std::string p = prefix + ".blk." + std::to_string(i) + ".";
    // Must read the old cache entry before the block below overwrites it.
    ggml_tensor* h0 = cached == 0 ? x : ggml_concat(ctx(), (*caches)[static_cast<size_t>(i)], x, 1);
    if (caches != nullptr) {
      if (caches->size() < static_cast<size_t>(layers)) caches->resize(static_cast<size_t>(layers), nullptr);
      // The next row looks back at most window - 1 rows, so older ones can go. With window 4, 3
      // cached and 2 new rows, the last 3 of 5 are kept, starting at row 2. A window of 1 keeps
      // nothing and leaves the entry null.
      const int64_t keep = std::min(cached + rows, window - 1);
      (*caches)[static_cast<size_t>(i)] =
          keep > 0 ? ggml_cont(ctx(), ggml_view_2d(ctx(), h0, width, keep, h0->nb[1],
                                                   static_cast<size_t>(cached + rows - keep) * h0->nb[1]))
                   : nullptr;
    }
    ggml_tensor* a = ggml_mul(ctx(), ggml_rms_norm(ctx(), h0, eps), weight(p + "attn_norm"));
    // Cached rows serve as keys and values only; queries start after them, so the output has as
    // many rows as x.
    ggml_tensor* aq = cached > 0 ? ggml_view_2d(ctx(), a, width, rows, a->nb[1], static_cast<size_t>(cached) * a->nb[1]) : a;
    ggml_tensor* q = apply_rope(ggml_reshape_3d(ctx(), graph.mul_mat(weight(p + "attn_q"), aq), d, heads, rows),
                                query_tables);
    ggml_tensor* k = apply_rope(
        ggml_reshape_3d(ctx(), graph.mul_mat(weight(p + "attn_k"), a), d, heads, cached + rows), key_tables);
    ggml_tensor* v = ggml_reshape_3d(ctx(), graph.mul_mat(weight(p + "attn_v"), a), d, heads, cached + rows);
    ggml_tensor* o = graph.mul_mat(weight(p + "attn_o"), window_attention(q, k, v, window, cached));
    x = ggml_add(ctx(), x, ggml_mul(ctx(), o, weight(p + "attn_scale")));
    ggml_tensor* f = ggml_mul(ctx(), ggml_rms_norm(ctx(), x, eps), weight(p + "ffn_norm"));
    ggml_tensor* gate = ggml_silu(ctx(), graph.mul_mat(weight(p + "ffn_gate"), f));
    ggml_tensor* up = graph.mul_mat(weight(p + "ffn_up"), f);
    ggml_tensor* down = graph.mul_mat(weight(p + "ffn_down"), ggml_mul(ctx(), gate, up));
    x = ggml_add(ctx(), x, ggml_mul(ctx(), down, weight(p + "ffn_scale")));
  }
  return ggml_mul(ctx(), ggml_rms_norm(ctx(), x, eps), weight(prefix + ".norm"));
}

}  // namespace speech
