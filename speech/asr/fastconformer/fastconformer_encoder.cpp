#include "speech/asr/fastconformer/fastconformer_encoder.h"

#include <cmath>
#include <limits>

#include "ggml-cpu.h"
#include "speech/asr/fastconformer/fastconformer_nodes.h"
#include "speech/asr/fastconformer/fastconformer_transducer.h"
#include "speech/core/error.h"

namespace speech {
namespace {

const std::string k = "fastconformer.";

ggml_tensor* zeros(Graph& graph, int64_t ne0, int64_t ne1, int64_t ne2 = 1) {
  const std::vector<float> values(static_cast<size_t>(ne0 * ne1 * ne2), 0.0f);
  return graph.input_f32(values, ne0, ne1, ne2);
}

// The first subsampling convolution in ggml's own nodes, as one F32 product over its patches:
// channels, output width, output height. The patch length is padded to a multiple of 16 so that
// the product takes the matrix kernel; the first spare column holds ones against the bias,
// which then costs no pass of its own.
ggml_tensor* first_convolution(Graph& graph, ggml_tensor* in, ggml_tensor* w0, ggml_tensor* bias0) {
  ggml_context* ctx = graph.context();
  const int64_t channels = w0->ne[3];
  const int64_t patch = w0->ne[0] * w0->ne[1] * w0->ne[2];
  const int64_t padded = (patch + 1 + 15) / 16 * 16;
  ggml_tensor* patches = ggml_im2col(ctx, w0, in, 2, 2, 1, 1, 1, 1, true, GGML_TYPE_F32);
  const int64_t width = patches->ne[1];
  const int64_t frames = patches->ne[2];
  std::vector<float> spare(static_cast<size_t>((padded - patch) * width * frames), 0.0f);
  for (size_t i = 0; i < spare.size(); i += static_cast<size_t>(padded - patch)) spare[i] = 1.0f;
  patches = ggml_concat(ctx, ggml_reshape_2d(ctx, patches, patch, width * frames),
                        graph.input_f32(spare, padded - patch, width * frames), 0);
  ggml_tensor* kernel = ggml_concat(ctx, ggml_cast(ctx, ggml_reshape_2d(ctx, w0, patch, channels), GGML_TYPE_F32),
                                    ggml_cast(ctx, ggml_reshape_2d(ctx, bias0, 1, channels), GGML_TYPE_F32), 0);
  kernel = ggml_concat(ctx, kernel, zeros(graph, padded - patch - 1, channels), 0);
  return ggml_reshape_3d(ctx, ggml_relu(ctx, graph.mul_mat(kernel, patches)), channels, width, frames);
}

}  // namespace

std::vector<float> position_table(int64_t half_width, int64_t d, float base) {
  const float mu = static_cast<float>(-std::log(static_cast<double>(base)) / static_cast<double>(d));
  std::vector<float> table(static_cast<size_t>((2 * half_width + 1) * d));
  for (int64_t r = 0; r <= 2 * half_width; ++r) {
    const float delta = static_cast<float>(half_width - r);
    float* row = table.data() + r * d;
    for (int64_t j = 0; j + 1 < d; j += 2) {
      const float angle = expf(static_cast<float>(j) * mu) * delta;
      row[j] = sinf(angle);
      row[j + 1] = cosf(angle);
    }
  }
  return table;
}

PositionStore::PositionStore(const ModelFile& file, ggml_backend_t backend, const std::vector<float>& table,
                             int64_t rows, int64_t d, int32_t blocks, float scale) {
  ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(blocks), nullptr, true};
  context_ = ggml_init(params);
  if (!context_) throw Error(ErrorCode::out_of_memory, "cannot create a position context");
  for (int32_t i = 0; i < blocks; ++i) {
    positions_["blk." + std::to_string(i) + ".attn"] = ggml_new_tensor_2d(context_, GGML_TYPE_F32, d, rows);
  }
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (!buffer_) {
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot allocate attention positions");
  }
  try {
    ggml_gallocr_t raw = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (!raw) throw Error(ErrorCode::out_of_memory, "cannot create a position allocator");
    GraphAllocator allocator(raw);
    Graph graph(encoder_graph_nodes);
    ggml_tensor* t = graph.input_f32(table, d, rows);
    for (const auto& [key, tensor] : positions_) {
      ggml_tensor* projected = graph.mul_mat(file.tensor(key + "_pos.weight"), t);
      graph.store(scale == 1.0f ? projected : ggml_scale(graph.context(), projected, scale), tensor);
    }
    graph.compute(backend, allocator.get());
  } catch (...) {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw;
  }
}

PositionStore::~PositionStore() {
  ggml_backend_buffer_free(buffer_);
  ggml_free(context_);
}

std::vector<float> local_attention_mask(int64_t frames, int64_t context, int64_t global_tokens) {
  const int64_t n = std::min(frames, context);
  const int64_t nc = (frames + n - 1) / n;
  const int64_t g = std::min(frames, global_tokens);
  const int64_t width = g + 3 * n;
  std::vector<float> mask(static_cast<size_t>(width * n * nc), -std::numeric_limits<float>::infinity());
  for (int64_t i = 0; i < nc; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      float* row = mask.data() + (i * n + j) * width;
      for (int64_t c = 0; c < g; ++c) row[c] = 0.0f;
      for (int64_t m = 0; m < 3 * n; ++m) {
        const int64_t key = (i - 1) * n + m;
        if (j <= m && m <= j + 2 * n && key >= 0 && key < frames) row[g + m] = 0.0f;
      }
    }
  }
  return mask;
}

FastConformerEncoder::FastConformerEncoder(const ModelFile& file, ggml_backend_t backend)
    : backend_(backend), file_(&file) {
  mels_ = static_cast<int32_t>(file.get_u32(k + "frontend.n_mels"));
  d_ = static_cast<int32_t>(file.get_u32(k + "encoder.d_model"));
  blocks_ = static_cast<int32_t>(file.get_u32(k + "encoder.num_layers"));
  heads_ = static_cast<int32_t>(file.get_u32(k + "encoder.num_heads"));
  kernel_ = static_cast<int32_t>(file.get_u32(k + "encoder.conv_kernel"));
  norm_eps_ = file.get_f32(k + "encoder.norm_eps");
  pos_base_ = file.get_f32(k + "encoder.pos_base");
  input_scale_ = file.get_f32(k + "encoder.xscale");
  ff_factor_ = file.get_f32(k + "encoder.ff_factor");
  use_bias_ = file.get_bool(k + "encoder.use_bias");
  on_cpu_ = backend != nullptr && ggml_backend_is_cpu(backend);
  fused_ = on_cpu_;
  local_ = file.get_choice(k + "encoder.attention", {"rel_pos", "rel_pos_local_attn"}) == "rel_pos_local_attn";
  if (local_) {
    context_a_ = static_cast<int32_t>(file.get_u32(k + "encoder.attention_context"));
    global_g_ = static_cast<int32_t>(file.get_u32(k + "encoder.global_tokens"));
    context_e_ = context_a_;
  } else {
    const int64_t b = int64_t{33554432} / (static_cast<int64_t>(blocks_) * d_ * 4);
    context_e_ = b >= 1 ? (b - 1) / 2 : -1;
  }
  stages_ = 0;
  for (uint32_t f = file.get_u32(k + "encoder.subsampling_factor"); f > 1; f /= 2) ++stages_;
  if (on_cpu_) join_adjacent_weights();
}

FastConformerEncoder::~FastConformerEncoder() {
  if (joined_context_ != nullptr) ggml_free(joined_context_);
}

namespace {

// One matrix over parts that lie one after another in one buffer, of one type and row length;
// null where they do not.
ggml_tensor* join(ggml_context* ctx, const std::vector<ggml_tensor*>& parts) {
  ggml_tensor* first = parts.front();
  if (first->buffer == nullptr || first->data == nullptr) return nullptr;
  const char* end = static_cast<const char*>(first->data);
  int64_t rows = 0;
  for (const ggml_tensor* t : parts) {
    if (t->type != first->type || t->ne[0] != first->ne[0] || t->ne[2] != 1 || t->ne[3] != 1 ||
        !ggml_is_contiguous(t) || t->buffer != first->buffer || t->data != end) {
      return nullptr;
    }
    end += ggml_nbytes(t);
    rows += t->ne[1];
  }
  ggml_tensor* joined = ggml_new_tensor_2d(ctx, first->type, first->ne[0], rows);
  if (ggml_backend_tensor_alloc(first->buffer, joined, first->data) != GGML_STATUS_SUCCESS) return nullptr;
  return joined;
}

}  // namespace

// Products that read one input become one product where their weights lie side by side (as
// the converter writes them): the input is quantized once instead of two or three times, and
// the graph has fewer nodes, each a barrier of all threads. No weight is copied.
void FastConformerEncoder::join_adjacent_weights() {
  ggml_init_params params{ggml_tensor_overhead() * static_cast<size_t>(2 * blocks_), nullptr, true};
  joined_context_ = ggml_init(params);
  if (joined_context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a context for joined weights");
  for (int32_t i = 0; i < blocks_; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    auto weight = [&](const std::string& name) { return file_->tensor(p + name + ".weight"); };
    if (ggml_tensor* t = join(joined_context_, {weight("attn_q"), weight("attn_k"), weight("attn_v")})) {
      joined_[p + "attn_qkv"] = t;
    }
    if (ggml_tensor* t = join(joined_context_, {weight("conv_pw1_a"), weight("conv_pw1_gate")})) {
      joined_[p + "conv_pw1"] = t;
    }
  }
}

ggml_tensor* FastConformerEncoder::joined(const std::string& name) const {
  const auto it = joined_.find(name);
  return it == joined_.end() ? nullptr : it->second;
}

int64_t FastConformerEncoder::encoder_frames(int64_t feature_frames) const {
  for (int32_t i = 0; i < stages_; ++i) feature_frames = (feature_frames - 1) / 2 + 1;
  return feature_frames;
}

float FastConformerEncoder::position_scale() const noexcept {
  return 1.0f / std::sqrt(static_cast<float>(d_ / heads_));
}

ggml_tensor* FastConformerEncoder::layer_norm(Graph& graph, ggml_tensor* x, const std::string& name) const {
  ggml_context* ctx = graph.context();
  if (fused_) {
    return fused_layer_norm(ctx, x, file_->tensor(name + ".weight"), file_->tensor(name + ".bias"), &norm_eps_);
  }
  ggml_tensor* n = ggml_norm(ctx, x, norm_eps_);
  return ggml_add(ctx, ggml_mul(ctx, n, file_->tensor(name + ".weight")), file_->tensor(name + ".bias"));
}

ggml_tensor* FastConformerEncoder::linear(Graph& graph, ggml_tensor* x, const std::string& name, bool with_bias) const {
  ggml_tensor* y = graph.mul_mat(file_->tensor(name + ".weight"), x);
  return with_bias ? ggml_add(graph.context(), y, file_->tensor(name + ".bias")) : y;
}

ggml_tensor* FastConformerEncoder::bias_of(const std::string& name) const {
  return use_bias_ ? file_->tensor(name + ".bias") : nullptr;
}

ggml_tensor* FastConformerEncoder::residual_after(Graph& graph, ggml_tensor* x, const std::string& name,
                                                  ggml_tensor* residual) const {
  if (fused_) return fused_scaled_residual(graph.context(), graph.mul_mat(file_->tensor(name + ".weight"), x), bias_of(name), residual, &kOne);
  return ggml_add(graph.context(), residual, linear(graph, x, name, use_bias_));
}

ggml_tensor* FastConformerEncoder::feed_forward(Graph& graph, ggml_tensor* x, const std::string& p) const {
  ggml_context* ctx = graph.context();
  if (fused_) {
    ggml_tensor* y = graph.mul_mat(file_->tensor(p + "_up.weight"), layer_norm(graph, x, p + "_norm"));
    y = graph.mul_mat(file_->tensor(p + "_down.weight"), fused_bias_silu(ctx, y, bias_of(p + "_up")));
    return fused_scaled_residual(ctx, y, bias_of(p + "_down"), x, &ff_factor_);
  }
  ggml_tensor* y = linear(graph, layer_norm(graph, x, p + "_norm"), p + "_up", use_bias_);
  y = linear(graph, ggml_silu(ctx, y), p + "_down", use_bias_);
  return ggml_add(ctx, x, ggml_scale(ctx, y, ff_factor_));
}

ggml_tensor* FastConformerEncoder::convolution(Graph& graph, ggml_tensor* x, const std::string& p) const {
  ggml_context* ctx = graph.context();
  const int64_t frames = x->ne[1];
  ggml_tensor* n = layer_norm(graph, x, p + "_norm");
  ggml_tensor* gated;
  ggml_tensor* pw1 = fused_ ? joined(p + "_pw1") : nullptr;
  if (pw1 != nullptr) {
    ggml_tensor* both = graph.mul_mat(pw1, n);
    gated = fused_gated_unit(ctx, ggml_view_2d(ctx, both, d_, frames, both->nb[1], 0),
                             ggml_view_2d(ctx, both, d_, frames, both->nb[1], static_cast<size_t>(d_) * sizeof(float)),
                             bias_of(p + "_pw1_a"), bias_of(p + "_pw1_gate"));
  } else if (fused_) {
    gated = fused_gated_unit(ctx, graph.mul_mat(file_->tensor(p + "_pw1_a.weight"), n),
                             graph.mul_mat(file_->tensor(p + "_pw1_gate.weight"), n), bias_of(p + "_pw1_a"),
                             bias_of(p + "_pw1_gate"));
  } else {
    ggml_tensor* a = linear(graph, n, p + "_pw1_a", use_bias_);
    gated = ggml_mul(ctx, a, ggml_sigmoid(ctx, linear(graph, n, p + "_pw1_gate", use_bias_)));
  }
  if (fused_) {
    ggml_tensor* c = fused_depthwise_silu(ctx, gated, file_->tensor(p + "_dw.weight"), file_->tensor(p + "_dw.bias"));
    return residual_after(graph, c, p + "_pw2", x);
  }
  // Time innermost with the convolution's zeros on both sides, in one pass over the gated rows.
  const int q = (kernel_ - 1) / 2;
  ggml_tensor* m = ggml_pad_ext(ctx, ggml_transpose(ctx, gated), q, q, 0, 0, 0, 0, 0, 0);
  ggml_tensor* c = ggml_ssm_conv(ctx, ggml_reshape_3d(ctx, m, frames + 2 * q, d_, 1), file_->tensor(p + "_dw.weight"));
  c = ggml_reshape_2d(ctx, c, d_, frames);
  c = ggml_silu(ctx, ggml_add(ctx, c, file_->tensor(p + "_dw.bias")));
  return ggml_add(ctx, x, linear(graph, c, p + "_pw2", use_bias_));
}

ggml_tensor* FastConformerEncoder::subsample(Graph& graph, std::span<const float> features,
                                             int64_t feature_frames) const {
  ggml_context* ctx = graph.context();
  ggml_tensor* in = graph.input_f32(features, mels_, feature_frames, 1, 1);
  ggml_tensor* w0 = file_->tensor("sub.conv.0.weight");
  const int64_t channels = w0->ne[3];
  ggml_tensor* x;
  if (fused_) {
    auto as_f32 = [&](ggml_tensor* t) { return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32); };
    x = fused_first_convolution(ctx, in, as_f32(w0), as_f32(file_->tensor("sub.conv.0.bias")));
  } else {
    x = first_convolution(graph, in, w0, file_->tensor("sub.conv.0.bias"));
  }
  int64_t w = x->ne[1];
  int64_t frames = x->ne[2];
  x = ggml_reshape_2d(ctx, x, channels, w * frames);
  // Channels, frequency, time from here on: the depthwise convolutions read channels innermost,
  // so no stage needs a permuted copy.
  for (int32_t stage = 1; stage < stages_; ++stage) {
    const std::string s = "sub.conv." + std::to_string(stage) + ".";
    ggml_tensor* dw = file_->tensor(s + "dw.weight");
    const int64_t kw = dw->ne[0];
    const int64_t kh = dw->ne[1];
    // Kernel laid out channels, kernel width, kernel height, as the channels-innermost form reads it.
    ggml_tensor* taps = ggml_cast(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, dw, kw, kh, channels), 1, 2, 0, 3), GGML_TYPE_F32);
    taps = ggml_permute(ctx, ggml_reshape_4d(ctx, taps, channels, 1, kw, kh), 3, 2, 0, 1);
    ggml_tensor* image = ggml_permute(ctx, ggml_reshape_4d(ctx, x, channels, w, frames, 1), 2, 0, 1, 3);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, taps, image, 2, 2, 1, 1, 1, 1);
    w = y->ne[0];
    frames = y->ne[1];
    y = ggml_reshape_2d(ctx, ggml_permute(ctx, y, 1, 2, 0, 3), channels, w * frames);
    y = ggml_add(ctx, y, file_->tensor(s + "dw.bias"));
    x = ggml_relu(ctx, linear(graph, y, s + "pw", true));
  }
  // Each frame's features run channel by channel, frequency within.
  x = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, x, channels, w, frames), 1, 0, 2, 3));
  x = ggml_reshape_2d(ctx, x, w * channels, frames);
  return linear(graph, x, "sub.out", true);
}

AttentionPositions FastConformerEncoder::positions(Graph& graph, int64_t frames) {
  AttentionPositions out;
  const int64_t need = local_ ? context_a_ : frames - 1;
  if (context_e_ >= need) {
    if (!store_) {
      const std::vector<float> table = position_table(context_e_, d_, pos_base_);
      store_ = std::make_unique<PositionStore>(*file_, backend_, table, 2 * context_e_ + 1, d_, blocks_, position_scale());
    }
  } else {
    const std::vector<float> table = position_table(frames - 1, d_, pos_base_);
    out.table = graph.input_f32(table, d_, 2 * frames - 1);
  }
  if (local_) {
    const int64_t n = std::min<int64_t>(frames, context_a_);
    const int64_t nc = (frames + n - 1) / n;
    const int64_t g = std::min<int64_t>(frames, global_g_);
    out.mask = graph.input_f32(local_attention_mask(frames, context_a_, global_g_), g + 3 * n, n, nc);
  }
  return out;
}

ggml_tensor* FastConformerEncoder::self_attention(Graph& graph, ggml_tensor* x, const std::string& p,
                                                  const AttentionPositions& positions) const {
  ggml_context* ctx = graph.context();
  const int64_t frames = x->ne[1];
  const int64_t dh = d_ / heads_;
  ggml_tensor* xn = layer_norm(graph, x, p + "_norm");
  ggml_tensor* qkv = fused_ && !local_ ? joined(p + "_qkv") : nullptr;
  ggml_tensor* qu = nullptr;
  ggml_tensor* qv = nullptr;
  ggml_tensor* kf = nullptr;
  ggml_tensor* vf = nullptr;
  if (qkv != nullptr) {
    // One product, then the queries and the F16 keys and values as flash attention reads them,
    // in two nodes.
    qkv = graph.mul_mat(qkv, xn);
    ggml_tensor* queries = fused_attention_queries(ctx, qkv, bias_of(p + "_q"), file_->tensor(p + "_pos_bias_u"),
                                                   file_->tensor(p + "_pos_bias_v"));
    ggml_tensor* keys = fused_attention_keys(ctx, qkv, bias_of(p + "_k"), bias_of(p + "_v"), heads_);
    auto half = [&](ggml_tensor* t, int64_t i) {
      return ggml_view_3d(ctx, t, dh, frames, heads_, t->nb[1], t->nb[2], static_cast<size_t>(i) * t->nb[3]);
    };
    qu = half(queries, 0);
    qv = half(queries, 1);
    kf = half(keys, 0);
    vf = half(keys, 1);
  } else {
    ggml_tensor* q = ggml_reshape_3d(ctx, linear(graph, xn, p + "_q", use_bias_), dh, heads_, frames);
    ggml_tensor* kk = ggml_reshape_3d(ctx, linear(graph, xn, p + "_k", use_bias_), dh, heads_, frames);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(graph, xn, p + "_v", use_bias_), dh, heads_, frames);
    if (local_) {
      ggml_tensor* o = local_attention(graph, q, kk, v, positions, p);
      return residual_after(graph, o, p + "_out", x);
    }
    qu = ggml_permute(ctx, ggml_add(ctx, q, file_->tensor(p + "_pos_bias_u")), 0, 2, 1, 3);
    // Contiguous, so that the position product takes the matrix kernel (F32: measured faster here
    // than the F16 kernel).
    qv = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, file_->tensor(p + "_pos_bias_v")), 0, 2, 1, 3));
    kf = ggml_cast(ctx, ggml_permute(ctx, kk, 0, 2, 1, 3), GGML_TYPE_F16);
    vf = ggml_cast(ctx, ggml_permute(ctx, v, 0, 2, 1, 3), GGML_TYPE_F16);
  }
  ggml_tensor* pp;
  int64_t width = 2 * frames - 1;
  if (positions.table) {
    pp = ggml_scale(ctx, graph.mul_mat(file_->tensor(p + "_pos.weight"), positions.table), position_scale());
  } else {
    // Rows to a multiple of 4 where the store holds them, so that the position product takes the
    // matrix kernel; the scores of the rows past 2T - 1 are never read.
    const int64_t padded = (width + 3) / 4 * 4;
    if (frames - 1 + (padded - width) <= context_e_) width = padded;
    ggml_tensor* stored = store_->positions(p);
    pp = ggml_view_2d(ctx, stored, d_, width, stored->nb[1], static_cast<size_t>(context_e_ - (frames - 1)) * stored->nb[1]);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* ph = ggml_permute(ctx, ggml_reshape_3d(ctx, pp, dh, heads_, width), 0, 2, 1, 3);
  ggml_tensor* bd = graph.mul_mat(ph, qv);  // width, T, heads; positions come scaled
  // Query j's score for key i is column T - 1 + i - j of row j: rows read with a stride one short
  // of their length give them in key order, with no shifted copy.
  bd = ggml_view_3d(ctx, bd, frames, frames, heads_, static_cast<size_t>(width - 1) * sizeof(float), bd->nb[2],
                    static_cast<size_t>(frames - 1) * sizeof(float));
  // The position scores ride in as the mask of one flash-attention node over F16 keys and values.
  ggml_tensor* mask = ggml_cast(ctx, bd, GGML_TYPE_F16);
  ggml_tensor* o = ggml_flash_attn_ext(ctx, qu, kf, vf, mask, scale, 0.0f, 0.0f);
  o = ggml_reshape_2d(ctx, o, d_, frames);
  return residual_after(graph, o, p + "_out", x);
}

ggml_tensor* FastConformerEncoder::local_attention(Graph& graph, ggml_tensor* q, ggml_tensor* kk, ggml_tensor* v,
                                                   const AttentionPositions& positions, const std::string& p) const {
  ggml_context* ctx = graph.context();
  const int64_t frames = q->ne[2];
  const int64_t dh = d_ / heads_;
  const int64_t h = heads_;
  const int64_t n = std::min<int64_t>(frames, context_a_);
  const int64_t nc = (frames + n - 1) / n;
  const int64_t tp = nc * n;
  const int64_t g = std::min<int64_t>(frames, global_g_);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const size_t f = sizeof(float);

  // One flash-attention node over every chunk: each chunk's n queries see the g global keys and
  // the 3n keys around the chunk. Its queries are q + u for all keys; the global keys' scores
  // take plain q, so the mask carries -u . k for them, and the window's position scores.
  // Keys and values stay F32: the kernel takes them, and a cast would cost a pass.
  auto padded_keys = [&](ggml_tensor* x) {  // dh, n zeros + T + zeros to Tp + 2n, h
    return ggml_pad_ext(ctx, ggml_permute(ctx, x, 0, 2, 1, 3), 0, 0, static_cast<int>(n),
                        static_cast<int>(tp - frames + n), 0, 0, 0, 0);
  };
  auto chunk_keys = [&](ggml_tensor* x) {  // dh, g + 3n, h, nc
    auto third = [&](int64_t start) {
      return ggml_view_4d(ctx, x, dh, n, h, nc, x->nb[1], x->nb[2], static_cast<size_t>(n) * x->nb[1],
                          static_cast<size_t>(start) * x->nb[1]);
    };
    ggml_tensor* keys = third(0);
    if (g > 0) {
      ggml_tensor* global = ggml_view_4d(ctx, x, dh, g, h, 1, x->nb[1], x->nb[2], x->nb[3], static_cast<size_t>(n) * x->nb[1]);
      keys = ggml_concat(ctx, ggml_repeat_4d(ctx, global, dh, g, h, nc), keys, 1);
    }
    return ggml_concat(ctx, ggml_concat(ctx, keys, third(n), 1), third(2 * n), 1);
  };
  ggml_tensor* kp = padded_keys(kk);
  ggml_tensor* keys = chunk_keys(kp);
  ggml_tensor* values = chunk_keys(padded_keys(v));

  ggml_tensor* u = file_->tensor(p + "_pos_bias_u");
  auto padded_queries = [&](ggml_tensor* x) {  // dh, Tp, h in one pass
    return ggml_pad_ext(ctx, ggml_permute(ctx, x, 0, 2, 1, 3), 0, 0, 0, static_cast<int>(tp - frames), 0, 0, 0, 0);
  };
  ggml_tensor* qu = padded_queries(ggml_add(ctx, q, u));
  qu = ggml_permute(ctx, ggml_reshape_4d(ctx, qu, dh, n, nc, h), 0, 1, 3, 2);  // dh, n, h, nc
  ggml_tensor* qv = padded_queries(ggml_add(ctx, q, file_->tensor(p + "_pos_bias_v")));

  ggml_tensor* stored = store_->positions(p);
  ggml_tensor* pw = ggml_view_2d(ctx, stored, d_, 2 * n + 1, stored->nb[1],
                                 static_cast<size_t>(context_e_ - n) * stored->nb[1]);
  pw = ggml_permute(ctx, ggml_reshape_3d(ctx, pw, dh, h, 2 * n + 1), 0, 2, 1, 3);
  ggml_tensor* bd = graph.mul_mat(pw, qv);  // 2n + 1, Tp, h; positions come scaled
  // Window key m of query j sits at relative column m - j: rows padded to 3n and read with a
  // stride one short of that; the columns this reads outside a row's 2n + 1 are masked.
  bd = ggml_pad(ctx, bd, static_cast<int>(n - 1), 0, 0, 0);
  bd = ggml_view_4d(ctx, bd, 3 * n, n, h, nc, static_cast<size_t>(3 * n - 1) * f, bd->nb[2],
                    static_cast<size_t>(n) * bd->nb[1], 0);
  ggml_tensor* bias = bd;
  if (g > 0) {
    ggml_tensor* kg = ggml_view_3d(ctx, kp, dh, g, h, kp->nb[1], kp->nb[2], static_cast<size_t>(n) * kp->nb[1]);
    ggml_tensor* uk = graph.mul_mat(kg, ggml_reshape_3d(ctx, u, dh, 1, h));  // g, 1, h
    uk = ggml_repeat_4d(ctx, ggml_scale(ctx, ggml_reshape_4d(ctx, uk, g, 1, h, 1), -scale), g, n, h, nc);
    bias = ggml_concat(ctx, uk, bd, 0);  // g + 3n, n, h, nc
  }
  bias = ggml_add(ctx, bias, ggml_reshape_4d(ctx, positions.mask, g + 3 * n, n, 1, nc));
  ggml_tensor* o = ggml_flash_attn_ext(ctx, qu, keys, values, ggml_cast(ctx, bias, GGML_TYPE_F16), scale, 0.0f, 0.0f);
  ggml_tensor* out = ggml_reshape_2d(ctx, o, d_, tp);  // dh, h, n, nc

  // The global queries attend to every frame.
  ggml_tensor* kc = ggml_view_3d(ctx, kp, dh, frames, h, kp->nb[1], kp->nb[2], static_cast<size_t>(n) * kp->nb[1]);
  ggml_tensor* vc = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));   // T, dh, h

  ggml_tensor* qg = ggml_cont(ctx, ggml_permute(ctx, ggml_view_3d(ctx, q, dh, h, g, q->nb[1], q->nb[2], 0), 0, 2, 1, 3));
  ggml_tensor* pg = ggml_soft_max_ext(ctx, graph.mul_mat(kc, qg), nullptr, scale, 0.0f);
  ggml_tensor* og = graph.mul_mat(vc, pg);  // dh, g, h
  og = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, og, 0, 2, 1, 3)), d_, g);
  if (g == frames) return og;
  return ggml_concat(ctx, og, ggml_view_2d(ctx, out, d_, frames - g, out->nb[1], static_cast<size_t>(g) * out->nb[1]), 1);
}

ggml_tensor* FastConformerEncoder::build(Graph& graph, std::span<const float> features, int64_t feature_frames) {
  ggml_tensor* x = subsample(graph, features, feature_frames);
  if (!(input_scale_ == 1.0f)) x = ggml_scale(graph.context(), x, input_scale_);
  const AttentionPositions positions = this->positions(graph, x->ne[1]);
  for (int32_t i = 0; i < blocks_; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    x = feed_forward(graph, x, p + "ff1");
    x = self_attention(graph, x, p + "attn", positions);
    x = convolution(graph, x, p + "conv");
    x = feed_forward(graph, x, p + "ff2");
    x = layer_norm(graph, x, p + "out_norm");
  }
  return x;
}

}  // namespace speech
