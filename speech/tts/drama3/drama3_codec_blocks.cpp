#include "speech/tts/drama3/drama3_codec_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ggml-cpu.h"

#include "speech/core/error.h"
#include "speech/tts/snake.h"

namespace speech {
namespace {

// Unfolds rows for a causal convolution: output row t holds input rows t - (k-1) d, ..., t - d, t
// one after another, zeros before the first, in the output's type (F16 for F16 weights, which
// would convert them in each product); F16 input only for F16 output. k and d are packed in the
// node's parameter.
void unfold_causal_rows(ggml_tensor* dst, int ith, int nth, void* packed) {
  const ggml_tensor* x = dst->src[0];
  const auto bits = reinterpret_cast<uintptr_t>(packed);
  const int64_t k = static_cast<int64_t>(bits & 0xffff);
  const int64_t d = static_cast<int64_t>(bits >> 16);
  const int64_t c = x->ne[0];
  const int64_t rows = dst->ne[1];
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t last = std::min(rows, per * (ith + 1));
  const bool half = dst->type == GGML_TYPE_F16;
  const size_t width = static_cast<size_t>(c) * (half ? sizeof(ggml_fp16_t) : sizeof(float));
  for (int64_t t = per * ith; t < last; ++t) {
    char* out = static_cast<char*>(dst->data) + t * dst->nb[1];
    for (int64_t j = 0; j < k; ++j) {
      const int64_t from = t - (k - 1 - j) * d;
      char* to = out + j * width;
      if (from < 0) {
        std::memset(to, 0, width);
        continue;
      }
      const char* in = static_cast<const char*>(x->data) + from * x->nb[1];
      if (half && x->type == GGML_TYPE_F32) {
        ggml_cpu_fp32_to_fp16(reinterpret_cast<const float*>(in), reinterpret_cast<ggml_fp16_t*>(to), c);
      } else {
        std::memcpy(to, in, width);
      }
    }
  }
}

}  // namespace

UnfoldedConvolutions::UnfoldedConvolutions(const ModelFile& model, const std::vector<std::string>& weights,
                                           ggml_backend_t backend) {
  if (!ggml_backend_is_cpu(backend)) return;
  std::vector<std::string> names;
  for (const std::string& name : weights) {
    if (!model.is_loaded(name)) continue;
    const ggml_tensor* w = model.tensor(name);
    if (w->ne[2] > 1 && w->ne[3] == 1 && (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_F32)) names.push_back(name);
  }
  if (names.empty()) return;
  ggml_init_params params{ggml_tensor_overhead() * names.size(), nullptr, true};
  context_ = ggml_init(params);
  if (context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's convolutions");
  for (const std::string& name : names) {
    const ggml_tensor* w = model.tensor(name);
    ggml_set_name(ggml_new_tensor_2d(context_, w->type, w->ne[0] * w->ne[2], w->ne[1]), name.c_str());
  }
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (buffer_ == nullptr) {
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's convolutions");
  }
  for (const std::string& name : names) {
    const ggml_tensor* w = model.tensor(name);
    const size_t row = w->nb[1];
    const int64_t outs = w->ne[1], taps = w->ne[2];
    std::vector<uint8_t> from(ggml_nbytes(w)), to(ggml_nbytes(w));
    ggml_backend_tensor_get(w, from.data(), 0, from.size());
    for (int64_t o = 0; o < outs; ++o) {
      for (int64_t j = 0; j < taps; ++j) {
        std::memcpy(to.data() + static_cast<size_t>(o * taps + j) * row,
                    from.data() + static_cast<size_t>(j * outs + o) * row, row);
      }
    }
    ggml_backend_tensor_set(ggml_get_tensor(context_, name.c_str()), to.data(), 0, to.size());
  }
}

UnfoldedConvolutions::~UnfoldedConvolutions() {
  if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) ggml_free(context_);
}

ggml_tensor* UnfoldedConvolutions::find(const std::string& weight) const {
  return context_ != nullptr ? ggml_get_tensor(context_, weight.c_str()) : nullptr;
}

float round_to_bfloat16(float value) {
  if (std::isnan(value)) return value;
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  bits += 0x7FFFu + ((bits >> 16) & 1u);
  bits &= 0xFFFF0000u;
  float rounded = 0;
  std::memcpy(&rounded, &bits, sizeof rounded);
  return rounded;
}

ggml_tensor* CodecGraph::linear(ggml_tensor* x, const std::string& prefix) const {
  return ggml_add(ctx(), graph.mul_mat(weight(prefix + ".weight"), x), weight(prefix + ".bias"));
}

ggml_tensor* CodecGraph::causal_conv(ggml_tensor* x, const std::string& prefix, int64_t dilation) const {
  ggml_tensor* w = weight(prefix + ".weight");
  const int64_t in = w->ne[0];
  const int64_t out = w->ne[1];
  const int64_t taps = w->ne[2];
  ggml_tensor* y = nullptr;
  ggml_tensor* rows_w = unfolded != nullptr && taps > 1 ? unfolded->find(prefix + ".weight") : nullptr;
  if (taps == 1) {
    y = graph.mul_mat(ggml_reshape_2d(ctx(), w, in, out), x);
  } else if (const ggml_type type = rows_w != nullptr && rows_w->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
             rows_w != nullptr && (x->type == GGML_TYPE_F32 || x->type == type) && x->nb[0] == ggml_type_size(x->type)) {
    ggml_tensor* args[1] = {x};
    const auto packed = static_cast<uintptr_t>(taps) | (static_cast<uintptr_t>(dilation) << 16);
    ggml_tensor* rows = ggml_custom_4d(ctx(), type, in * taps, x->ne[1], 1, 1, args, 1, unfold_causal_rows,
                                       GGML_N_TASKS_MAX, reinterpret_cast<void*>(packed));
    y = graph.mul_mat(rows_w, rows);
  } else {
    const int64_t frames = x->ne[1];
    ggml_tensor* zeros = graph.input_f32_2d(in, dilation * (taps - 1));
    ggml_tensor* padded = ggml_concat(ctx(), zeros, x, 1);
    for (int64_t k = 0; k < taps; ++k) {
      ggml_tensor* tap = ggml_view_2d(ctx(), w, in, out, w->nb[1], static_cast<size_t>(k) * w->nb[2]);
      ggml_tensor* view =
          ggml_view_2d(ctx(), padded, in, frames, padded->nb[1], static_cast<size_t>(k * dilation) * padded->nb[1]);
      ggml_tensor* product = graph.mul_mat(tap, view);
      y = y == nullptr ? product : ggml_add(ctx(), y, product);
    }
  }
  return ggml_add(ctx(), y, weight(prefix + ".bias"));
}

ggml_tensor* CodecGraph::convnext(ggml_tensor* x, const std::string& prefix) const {
  ggml_tensor* dw = weight(prefix + ".dwconv.weight");
  const int64_t width = dw->ne[0];
  const int64_t taps = dw->ne[1];
  const int64_t frames = x->ne[1];
  ggml_tensor* padded = x;
  if (taps >= 2) padded = ggml_concat(ctx(), graph.input_f32_2d(width, taps - 1), x, 1);
  ggml_tensor* y = nullptr;
  for (int64_t k = 0; k < taps; ++k) {
    ggml_tensor* view = ggml_view_2d(ctx(), padded, width, frames, padded->nb[1], static_cast<size_t>(k) * padded->nb[1]);
    ggml_tensor* tap = ggml_view_1d(ctx(), dw, width, static_cast<size_t>(k) * dw->nb[1]);
    ggml_tensor* product = ggml_mul(ctx(), view, tap);
    y = y == nullptr ? product : ggml_add(ctx(), y, product);
  }
  y = ggml_add(ctx(), y, weight(prefix + ".dwconv.bias"));
  y = ggml_add(ctx(), ggml_mul(ctx(), ggml_norm(ctx(), y, 1e-6f), weight(prefix + ".norm.weight")),
               weight(prefix + ".norm.bias"));
  y = linear(ggml_gelu_erf(ctx(), linear(y, prefix + ".pw1")), prefix + ".pw2");
  return ggml_add(ctx(), x, ggml_mul(ctx(), y, weight(prefix + ".gamma")));
}

ggml_tensor* CodecGraph::frame_upsample(ggml_tensor* x, const std::string& prefix, int64_t factor) const {
  ggml_tensor* w = weight(prefix + ".weight");
  const int64_t in = w->ne[0];
  const int64_t out = w->ne[1];
  ggml_tensor* y = graph.mul_mat(ggml_reshape_2d(ctx(), w, in, factor * out), x);
  y = ggml_reshape_2d(ctx(), y, out, factor * x->ne[1]);
  return ggml_add(ctx(), y, weight(prefix + ".bias"));
}

ggml_tensor* CodecGraph::transposed_conv(ggml_tensor* x, const std::string& prefix, int64_t stride) const {
  ggml_tensor* w = weight(prefix + ".weight");
  const int64_t in = w->ne[0];
  const int64_t out = w->ne[1];
  const int64_t frames = x->ne[1];
  ggml_tensor* y = graph.mul_mat(ggml_reshape_2d(ctx(), w, in, 2 * stride * out), x);
  y = ggml_reshape_3d(ctx(), y, out, 2 * stride, frames);
  ggml_tensor* first = ggml_cont(ctx(), ggml_view_3d(ctx(), y, out, stride, frames, y->nb[1], y->nb[2], 0));
  ggml_tensor* carried = ggml_reshape_3d(ctx(), graph.input_f32_2d(out, stride), out, stride, 1);
  if (frames > 1) {
    ggml_tensor* second = ggml_view_3d(ctx(), y, out, stride, frames - 1, y->nb[1], y->nb[2],
                                       static_cast<size_t>(stride) * y->nb[1]);
    carried = ggml_concat(ctx(), carried, ggml_cont(ctx(), second), 2);
  }
  ggml_tensor* sum = ggml_reshape_2d(ctx(), ggml_add(ctx(), first, carried), out, stride * frames);
  return ggml_add(ctx(), sum, weight(prefix + ".bias"));
}

ggml_tensor* CodecGraph::strided_conv(ggml_tensor* x, const std::string& prefix, int64_t stride) const {
  const int64_t width = x->ne[0];
  const int64_t groups = x->ne[1] / stride;
  ggml_tensor* padded = ggml_concat(ctx(), graph.input_f32_2d(width, stride), ggml_cont(ctx(), x), 1);
  padded = ggml_reshape_2d(ctx(), padded, stride * width, groups + 1);
  ggml_tensor* prev = ggml_view_2d(ctx(), padded, stride * width, groups, padded->nb[1], 0);
  ggml_tensor* cur = ggml_view_2d(ctx(), padded, stride * width, groups, padded->nb[1], padded->nb[1]);
  ggml_tensor* y = ggml_add(ctx(), graph.mul_mat(weight(prefix + ".first"), prev),
                            graph.mul_mat(weight(prefix + ".second"), cur));
  return ggml_add(ctx(), y, weight(prefix + ".bias"));
}

ggml_tensor* CodecGraph::snake(ggml_tensor* x, const std::string& prefix) const {
  return speech::snake(ctx(), x, weight(prefix + ".alpha"), weight(prefix + ".inv_alpha"));
}

ggml_tensor* CodecGraph::snake_before(ggml_tensor* x, const std::string& prefix, const std::string& next,
                                      bool whole_product) const {
  const ggml_tensor* w = weight(next);
  const bool direct = whole_product || w->ne[2] == 1 || (unfolded != nullptr && unfolded->find(next) != nullptr);
  const bool half = w->type == GGML_TYPE_F16 && direct;
  return speech::snake(ctx(), x, weight(prefix + ".alpha"), weight(prefix + ".inv_alpha"),
                       half ? GGML_TYPE_F16 : GGML_TYPE_F32);
}

std::pair<ggml_tensor*, ggml_tensor*> CodecGraph::quantize_stage(ggml_tensor* x, const std::string& prefix) const {
  ggml_tensor* codebook = weight(prefix + "codebook");
  ggml_tensor* z = ggml_l2_norm(ctx(), linear(x, prefix + "in_proj"), 1e-12f);
  ggml_tensor* c = ggml_l2_norm(ctx(), codebook, 1e-12f);
  ggml_tensor* s = ggml_scale(ctx(), graph.mul_mat(c, z), -2.0f);
  s = ggml_add(ctx(), s, ggml_sum_rows(ctx(), ggml_sqr(ctx(), z)));
  s = ggml_add(ctx(), s, ggml_cont(ctx(), ggml_transpose(ctx(), ggml_sum_rows(ctx(), ggml_sqr(ctx(), c)))));
  s = ggml_scale(ctx(), s, -1.0f);
  ggml_tensor* codes = ggml_argmax(ctx(), s);
  ggml_tensor* rows = linear(ggml_get_rows(ctx(), codebook, codes), prefix + "out_proj");
  return {codes, rows};
}

}  // namespace speech
