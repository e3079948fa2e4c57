/*
 * Builds the ggml graph that turns token ids into conditioning vectors; nothing is computed here,
 * the methods just add nodes. encode makes the shared inputs (positions, ids and the local
 * attention mask), runs one of two backbones, and projects the result with either the text or the
 * caption weights. Both backbones go through attend, which picks rotary settings and mask by
 * layer. The shape is derived from the configuration once, at construction, and the weights are
 * looked up by name in the model file as the graph is built.
 */
#include "speech/tts/irodori/irodori_text_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace speech {

struct IrodoriTextEncoder::Inputs {
  ggml_tensor* positions;
  ggml_tensor* local_mask;
  ggml_tensor* ids;
  int64_t n;
};

namespace {

// Asks ggml for 32-bit precision in the product, which a backend might otherwise compute with
// less. The result has the rows of a by the rows of b, summed over their common first axis.
ggml_tensor* product_f32(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* out = ggml_mul_mat(ctx, a, b);
  ggml_mul_mat_set_prec(out, GGML_PREC_F32);
  return out;
}

}  // namespace

IrodoriTextShape IrodoriTextShape::from(const IrodoriConfig& config) {
  const IrodoriTextConfig& c = config.text;
  IrodoriTextShape s;
  s.is_t5gemma2 = c.backbone == IrodoriBackbone::t5gemma2;
  s.hidden_size = static_cast<int32_t>(c.hidden);
  s.num_heads = static_cast<int32_t>(c.heads);
  s.num_layers = static_cast<int32_t>(c.layers);
  s.dim = static_cast<int32_t>(c.dim);
  // Values above the int32_t maximum are capped, since a plain cast would make them negative; a
  // negative window would hide a token even from itself.
  s.max_tokens = static_cast<int32_t>(std::min<uint32_t>(c.max_tokens, 2147483647u));
  s.text_norm_eps = c.norm_eps;
  s.norm_eps = config.norm_eps;
  s.rope_theta_global = c.rope_theta_global;
  s.rope_theta_local = c.rope_theta_local;
  s.layer_global = c.layer_global;
  if (s.is_t5gemma2) {
    s.num_kv_heads = static_cast<int32_t>(c.kv_heads);
    s.head_dim = static_cast<int32_t>(c.head_dim);
    s.window_before = static_cast<int32_t>(std::min<uint32_t>(c.window_before, 2147483647u));
    s.window_after = static_cast<int32_t>(std::min<uint32_t>(c.window_after, 2147483647u));
    s.eoi_id = static_cast<int32_t>(c.eoi_id);
    // The file holds the factor by which positions are stretched and ggml takes its inverse: a
    // scale of 8 becomes 0.125. The query scalar is likewise stored as the softmax multiplier 1 /
    // sqrt.
    s.rope_freq_scale_global = 1.0f / c.rope_scale_global;
    s.attn_scale = 1.0f / std::sqrt(c.query_pre_attn_scalar);
  } else {
    s.window = static_cast<int32_t>(std::min<uint32_t>(c.window, 2147483647u));
    // This backbone has no separate key and value heads, and its head size follows from the hidden
    // size.
    s.num_kv_heads = s.num_heads;
    s.head_dim = s.hidden_size / s.num_heads;
  }
  return s;
}

IrodoriTextEncoder::IrodoriTextEncoder(const ModelFile& file) : IrodoriTextEncoder(file, read_irodori_config(file)) {}

IrodoriTextEncoder::IrodoriTextEncoder(const ModelFile& file, const IrodoriConfig& config)
    : file_(file), shape_(IrodoriTextShape::from(config)) {}

ggml_tensor* IrodoriTextEncoder::linear(Graph& graph, ggml_tensor* x, const std::string& name) const {
  return ggml_add(graph.context(), product_f32(graph.context(), file_.tensor(name + ".weight"), x),
                  file_.tensor(name + ".bias"));
}

// Takes q, k and v as (head size, heads, tokens) and returns (head size * heads, tokens), before
// the output projection.
ggml_tensor* IrodoriTextEncoder::attend(Graph& graph, const Inputs& in, int layer, ggml_tensor* q, ggml_tensor* k,
                                        ggml_tensor* v) const {
  ggml_context* ctx = graph.context();
  // at() throws when the configuration has no entry for this layer.
  const bool global = shape_.layer_global.at(static_cast<size_t>(layer)) != 0;
  const int64_t d = shape_.head_dim;
  const float base = global ? shape_.rope_theta_global : shape_.rope_theta_local;
  const float freq_scale = global ? shape_.rope_freq_scale_global : 1.0f;
  const auto rope = [&](ggml_tensor* y) {
    return ggml_rope_ext(ctx, y, in.positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, 0, base, freq_scale,
                         0.0f, 1.0f, 0.0f, 0.0f);
  };
  // The rotation comes before the permutation because ggml_rope_ext expects the tokens on the
  // third axis, matched to the positions. The permuted views are made contiguous for the products
  // that follow.
  q = ggml_cont(ctx, ggml_permute(ctx, rope(q), 0, 2, 1, 3));
  k = ggml_cont(ctx, ggml_permute(ctx, rope(k), 0, 2, 1, 3));
  v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));
  const float scale = shape_.is_t5gemma2 ? shape_.attn_scale : 1.0f / std::sqrt(static_cast<float>(d));
  // With fewer key heads than query heads, ggml repeats the keys over groups of queries: 4 query
  // heads and 2 key heads put queries 0 and 1 on key head 0. The query heads must therefore be a
  // multiple of the key heads. A null mask lets a global layer see all tokens.
  ggml_tensor* p = ggml_soft_max_ext(ctx, product_f32(ctx, k, q), global ? nullptr : in.local_mask, scale, 0.0f);
  ggml_tensor* o = ggml_cont(ctx, ggml_permute(ctx, product_f32(ctx, v, p), 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, o, d * shape_.num_heads, in.n);
}

ggml_tensor* IrodoriTextEncoder::build_modernbert(Graph& graph, const Inputs& in) const {
  ggml_context* ctx = graph.context();
  const float eps = shape_.text_norm_eps;
  const int64_t d = shape_.head_dim;
  const int64_t heads = shape_.num_heads;
  const auto ln = [&](ggml_tensor* y, const std::string& weight) {
    return ggml_mul(ctx, ggml_norm(ctx, y, eps), file_.tensor(weight));
  };
  ggml_tensor* x = ln(ggml_get_rows(ctx, file_.tensor("text.embd"), in.ids), "text.embd_norm");
  for (int32_t n = 0; n < shape_.num_layers; ++n) {
    const std::string b = "text.blk." + std::to_string(n) + ".";
    // The embeddings have just been normalized by text.embd_norm, so the first layer uses them
    // directly and no attn_norm weight is looked up for it.
    ggml_tensor* h = n == 0 ? x : ln(x, b + "attn_norm");
    ggml_tensor* q = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_q"), h), d, heads, in.n);
    ggml_tensor* k = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_k"), h), d, heads, in.n);
    ggml_tensor* v = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_v"), h), d, heads, in.n);
    ggml_tensor* a = attend(graph, in, n, q, k, v);
    x = ggml_add(ctx, x, product_f32(ctx, file_.tensor(b + "attn_out"), a));
    h = ln(x, b + "ffn_norm");
    ggml_tensor* act = ggml_gelu_erf(ctx, product_f32(ctx, file_.tensor(b + "ffn_act"), h));
    ggml_tensor* inner = ggml_mul(ctx, act, product_f32(ctx, file_.tensor(b + "ffn_gate"), h));
    x = ggml_add(ctx, x, product_f32(ctx, file_.tensor(b + "ffn_down"), inner));
  }
  return ln(x, "text.final_norm");
}

ggml_tensor* IrodoriTextEncoder::build_t5gemma2(Graph& graph, const Inputs& in, std::span<const int32_t> ids) const {
  ggml_context* ctx = graph.context();
  const float eps = shape_.text_norm_eps;
  const int64_t d = shape_.head_dim;
  const int64_t heads = shape_.num_heads;
  const int64_t kv = shape_.num_kv_heads;
  const int64_t hidden = shape_.hidden_size;
  const auto rn = [&](ggml_tensor* y, const std::string& weight) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, y, eps), file_.tensor(weight));
  };
  // The embeddings are multiplied by the root of the hidden size, for example by 32 at 1024. The
  // special embedding placed below is not scaled.
  ggml_tensor* x = ggml_scale(ctx, ggml_get_rows(ctx, file_.tensor("text.embd"), in.ids),
                              std::sqrt(static_cast<float>(hidden)));
  std::vector<float> eoi(ids.size(), 0.0f);
  bool any_eoi = false;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == shape_.eoi_id) {
      eoi[i] = 1.0f;
      any_eoi = true;
    }
  }
  // Swaps in a separate embedding wherever the token is eoi_id. The mask m is 1 there and 0
  // elsewhere, so x * (1 - m) clears those positions and embd_eoi * m fills them. Without such a
  // token the nodes and the text.embd_eoi lookup are skipped.
  if (any_eoi) {
    ggml_tensor* m = graph.input_f32(eoi, 1, in.n);
    ggml_tensor* embd_eoi = ggml_reshape_2d(ctx, file_.tensor("text.embd_eoi"), hidden, 1);
    ggml_tensor* kept = ggml_mul(ctx, x, ggml_scale_bias(ctx, m, -1.0f, 1.0f));
    ggml_tensor* placed = ggml_mul(ctx, ggml_repeat(ctx, embd_eoi, x), m);
    x = ggml_add(ctx, kept, placed);
  }
  for (int32_t n = 0; n < shape_.num_layers; ++n) {
    const std::string b = "text.blk." + std::to_string(n) + ".";
    ggml_tensor* h = rn(x, b + "attn_norm");
    ggml_tensor* q = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_q"), h), d, heads, in.n);
    ggml_tensor* k = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_k"), h), d, kv, in.n);
    ggml_tensor* v = ggml_reshape_3d(ctx, product_f32(ctx, file_.tensor(b + "attn_v"), h), d, kv, in.n);
    // Queries and keys are normalized per head, while the head size is still the first axis, and
    // before attend rotates them.
    q = rn(q, b + "attn_q_norm");
    k = rn(k, b + "attn_k_norm");
    ggml_tensor* a = product_f32(ctx, file_.tensor(b + "attn_out"), attend(graph, in, n, q, k, v));
    // The attention output is normalized again before it joins the residual; the feed-forward
    // output below is treated the same way.
    x = ggml_add(ctx, x, rn(a, b + "attn_post_norm"));
    h = rn(x, b + "ffn_norm");
    ggml_tensor* u = product_f32(ctx, file_.tensor(b + "ffn_up"), h);
    ggml_tensor* g = product_f32(ctx, file_.tensor(b + "ffn_gate"), h);
    // The tanh form of GELU written out: g * (0.5 + 0.5 * tanh(sqrt(2 / pi) * (g + 0.044715 *
    // g^3))). For g = 1 the tanh is about 0.682 and the result about 0.841.
    ggml_tensor* cube = ggml_mul(ctx, ggml_mul(ctx, g, g), g);
    const float s = static_cast<float>(std::sqrt(0.6366197723675814));
    ggml_tensor* t = ggml_tanh(ctx, ggml_scale(ctx, ggml_add(ctx, g, ggml_scale(ctx, cube, 0.044715f)), s));
    ggml_tensor* gelu = ggml_mul(ctx, g, ggml_scale_bias(ctx, t, 0.5f, 0.5f));
    ggml_tensor* f = product_f32(ctx, file_.tensor(b + "ffn_down"), ggml_mul(ctx, gelu, u));
    x = ggml_add(ctx, x, rn(f, b + "ffn_post_norm"));
  }
  return rn(x, "text.final_norm");
}

ggml_tensor* IrodoriTextEncoder::encode(Graph& graph, std::span<const int32_t> token_ids, bool caption) const {
  if (token_ids.empty()) throw std::invalid_argument("the text encoder needs at least one token");
  ggml_context* ctx = graph.context();
  const int64_t n = static_cast<int64_t>(token_ids.size());
  std::vector<int32_t> position_values(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) position_values[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  Inputs in{};
  in.n = n;
  in.positions = graph.input_i32(position_values, n);
  // One row per query and one column per key, n * n floats, so its size grows with the square of
  // the token count. Entries are 0 or minus infinity because the softmax adds them to the scores.
  std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
  const float hidden = -std::numeric_limits<float>::infinity();
  for (int64_t q = 0; q < n; ++q) {
    for (int64_t k = 0; k < n; ++k) {
      // With 2 before and 1 after, token 5 sees tokens 3 to 6. The other backbone uses one
      // symmetric distance. A token can see itself in both cases, so no row is entirely hidden.
      const bool visible = shape_.is_t5gemma2 ? (q - k <= shape_.window_before && k - q <= shape_.window_after)
                                              : std::llabs(q - k) <= shape_.window;
      if (!visible) mask[static_cast<size_t>(q * n + k)] = hidden;
    }
  }
  in.local_mask = graph.input_f32(mask, n, n, 1, 1);
  in.ids = graph.input_i32(std::vector<int32_t>(token_ids.begin(), token_ids.end()), n);
  ggml_tensor* s = shape_.is_t5gemma2 ? build_t5gemma2(graph, in, token_ids) : build_modernbert(graph, in);
  // Text and caption share the backbone and differ just in the projection weights chosen by this
  // prefix.
  const std::string p = caption ? "caption." : "text.";
  const float eps = shape_.norm_eps;
  ggml_tensor* a = linear(graph, s, p + "proj");
  // A residual branch beside the linear projection: normalize, widen through res_up, SiLU, then
  // back through res_down. From here on the epsilon is the model's own norm_eps, not the
  // backbone's text_norm_eps.
  ggml_tensor* r = ggml_mul(ctx, ggml_rms_norm(ctx, s, eps), file_.tensor(p + "proj.res_norm"));
  ggml_tensor* y = ggml_add(ctx, a, linear(graph, ggml_silu(ctx, linear(graph, r, p + "proj.res_up")), p + "proj.res_down"));
  return ggml_mul(ctx, ggml_rms_norm(ctx, y, eps), file_.tensor(p + "norm"));
}

}  // namespace speech
