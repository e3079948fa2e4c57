/*
 * Turns the codec's layers into ggml nodes, with each method finding its weights by name under the
 * prefix it is given. Time runs along the second dimension, and causality comes from zero frames
 * put in front of the input, so an output frame never reads a later input frame. Convolutions are
 * rewritten as matrix products, by unfolding, by one product per tap or by reshaping the kernel.
 * The choice made in causal_conv is mirrored in snake_before, which decides the type of the rows
 * that feed it, so the two must change together.
 */
#include "speech/tts/drama3/drama3_codec_blocks.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "speech/tts/snake.h"

namespace speech {

// Adding 0x7FFF plus the lowest kept bit carries into the upper half just when the dropped half is
// above the midpoint, or on it with an odd kept part. 0x3F808000 is a tie with an even kept part
// and goes down to 0x3F800000; 0x3F818000 goes up to 0x3F820000. NaN leaves first because the
// carry could run through its bits into the sign: 0x7FFFFFFF would become minus zero.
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
  // Unfolded weights are looked up only for more than one tap; a single tap is already a plain
  // matrix product.
  ggml_tensor* rows_w = unfolded != nullptr && taps > 1 ? unfolded->find(prefix + ".weight") : nullptr;
  if (taps == 1) {
    y = graph.mul_mat(ggml_reshape_2d(ctx(), w, in, out), x);
  } else if (const ggml_type type = rows_w != nullptr && rows_w->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
             rows_w != nullptr && (x->type == GGML_TYPE_F32 || x->type == type) && x->nb[0] == ggml_type_size(x->type)) {
    // Reached only when x is F32 or already of the target type, with its elements packed along the
    // width. The padding of dilation x (taps - 1) equals the fallback's: 18 frames for 7 taps at
    // dilation 3.
    ggml_tensor* rows = unfold_rows(ctx(), x, taps, dilation, dilation * (taps - 1), 0, type);
    y = graph.mul_mat(rows_w, rows);
  } else {
    const int64_t frames = x->ne[1];
    // The fallback joins x to F32 zeros, and ggml_concat needs equal types, so x must be F32 here.
    ggml_tensor* zeros = graph.input_f32_2d(in, dilation * (taps - 1));
    ggml_tensor* padded = ggml_concat(ctx(), zeros, x, 1);
    // Tap k reads the padded frames shifted by k x dilation. With 3 taps at dilation 2, output
    // frame t sums tap 0 on frame t - 4, tap 1 on t - 2 and tap 2 on t itself.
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
  // A one-tap kernel needs no history, and the guard avoids an input of zero frames.
  if (taps >= 2) padded = ggml_concat(ctx(), graph.input_f32_2d(width, taps - 1), x, 1);
  ggml_tensor* y = nullptr;
  for (int64_t k = 0; k < taps; ++k) {
    ggml_tensor* view = ggml_view_2d(ctx(), padded, width, frames, padded->nb[1], static_cast<size_t>(k) * padded->nb[1]);
    ggml_tensor* tap = ggml_view_1d(ctx(), dw, width, static_cast<size_t>(k) * dw->nb[1]);
    // The tap is one value per channel, broadcast over all frames, so channels do not mix until
    // the linear layers.
    ggml_tensor* product = ggml_mul(ctx(), view, tap);
    y = y == nullptr ? product : ggml_add(ctx(), y, product);
  }
  y = ggml_add(ctx(), y, weight(prefix + ".dwconv.bias"));
  // ggml_norm works along the first dimension, so each frame is normalized over its own channels,
  // independent of other frames.
  y = ggml_add(ctx(), ggml_mul(ctx(), ggml_norm(ctx(), y, 1e-6f), weight(prefix + ".norm.weight")),
               weight(prefix + ".norm.bias"));
  y = linear(ggml_gelu_erf(ctx(), linear(y, prefix + ".pw1")), prefix + ".pw2");
  return ggml_add(ctx(), x, ggml_mul(ctx(), y, weight(prefix + ".gamma")));
}

ggml_tensor* CodecGraph::frame_upsample(ggml_tensor* x, const std::string& prefix, int64_t factor) const {
  ggml_tensor* w = weight(prefix + ".weight");
  const int64_t in = w->ne[0];
  const int64_t out = w->ne[1];
  // Folding the tap dimension into the output makes one product yield all new frames. For width
  // 512, factor 2 and 10 frames the result is (1024, 10), read again as (512, 20): frame t becomes
  // frames 2t and 2t + 1.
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
  // Each input frame yields 2 x stride output frames. The first half lands on its own slot, the
  // second on the next frame's slot.
  ggml_tensor* first = ggml_cont(ctx(), ggml_view_3d(ctx(), y, out, stride, frames, y->nb[1], y->nb[2], 0));
  // Frame 0 has no predecessor, so zeros stand in for the carried half. Stride 8 over 3 frames
  // gives 24 frames, and the second half of the last one is left out.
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
  // x must hold a multiple of `stride` frames, or the reshape below fails on its element count.
  const int64_t groups = x->ne[1] / stride;
  ggml_tensor* padded = ggml_concat(ctx(), graph.input_f32_2d(width, stride), ggml_cont(ctx(), x), 1);
  padded = ggml_reshape_2d(ctx(), padded, stride * width, groups + 1);
  // Row g and row g + 1 are the two halves of the kernel's reach. With stride 4 and 12 frames, the
  // padding gives 4 rows and 3 outputs, the first seeing four zero frames and then frames 0 to 3.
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
  // F16 rows are possible only where the next product takes them directly; the tap-by-tap path
  // must first join them to F32 zeros.
  const bool direct = whole_product || w->ne[2] == 1 || (unfolded != nullptr && unfolded->find(next) != nullptr);
  const bool half = w->type == GGML_TYPE_F16 && direct;
  return speech::snake(ctx(), x, weight(prefix + ".alpha"), weight(prefix + ".inv_alpha"),
                       half ? GGML_TYPE_F16 : GGML_TYPE_F32);
}

std::pair<ggml_tensor*, ggml_tensor*> CodecGraph::quantize_stage(ggml_tensor* x, const std::string& prefix) const {
  ggml_tensor* codebook = weight(prefix + "codebook");
  ggml_tensor* z = ggml_l2_norm(ctx(), linear(x, prefix + "in_proj"), 1e-12f);
  ggml_tensor* c = ggml_l2_norm(ctx(), codebook, 1e-12f);
  // Builds |z|^2 + |c|^2 - 2 z.c for every code and frame, then negates it so that argmax finds
  // the nearest entry. With unit vectors, a dot product of 0.9 gives -0.2 and beats 0.5, which
  // gives -1.
  ggml_tensor* s = ggml_scale(ctx(), graph.mul_mat(c, z), -2.0f);
  s = ggml_add(ctx(), s, ggml_sum_rows(ctx(), ggml_sqr(ctx(), z)));
  // The transpose turns one sum per code into a column that broadcasts over frames.
  s = ggml_add(ctx(), s, ggml_cont(ctx(), ggml_transpose(ctx(), ggml_sum_rows(ctx(), ggml_sqr(ctx(), c)))));
  s = ggml_scale(ctx(), s, -1.0f);
  ggml_tensor* codes = ggml_argmax(ctx(), s);
  // The look-up uses the stored codebook, not the normalized copy: normalizing serves the search
  // only.
  ggml_tensor* rows = linear(ggml_get_rows(ctx(), codebook, codes), prefix + "out_proj");
  return {codes, rows};
}

}  // namespace speech
