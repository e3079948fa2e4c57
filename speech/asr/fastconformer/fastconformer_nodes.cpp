/*
 * Builds ggml custom nodes that each carry out a whole chain of arithmetic in one pass over the
 * rows. A fused_ function checks types and shapes, packs its inputs as the node's sources and
 * names a callback; when the graph runs, ggml calls that callback once per thread with ith and
 * nth. The callback finds its inputs by position in dst->src, so the order of args in the builder
 * and the indexes in the callback must change together. Optional biases come last in args, so
 * leaving them out only shortens the list. Threads share no scratch memory and write separate
 * parts of dst, while the inner loops are picked at run time in a plain or an AVX2 form.
 */
#include "speech/asr/fastconformer/fastconformer_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/vector_exp.h"
#include "speech/instruction_set/instruction_set.h"

namespace speech {
namespace {

// Half-open: row `end` is not included, and first == end means the thread has nothing to do.
struct RowRange {
  int64_t first, end;
};

// Whole rows to each thread.
RowRange rows_of(const ggml_tensor* t, int ith, int nth) {
  const int64_t rows = ggml_nrows(t);
  // Rounded up so that no row is left over: 10 rows on 4 threads give 3 each, as 0-3, 3-6, 6-9 and
  // 9-10. The min on both bounds handles the short end: 5 rows on 4 threads give 2 each, and the
  // last thread gets the empty range 5-5.
  const int64_t per = (rows + nth - 1) / nth;
  return {std::min(rows, per * ith), std::min(rows, per * (ith + 1))};
}

// Steps by the byte stride nb[1] rather than by ne[0], so views of some columns work. A flat r
// also runs on through the third and fourth dimensions, but only where the tensor is contiguous.
float* row_of(ggml_tensor* t, int64_t r) { return reinterpret_cast<float*>(static_cast<char*>(t->data) + r * t->nb[1]); }
const float* row_of(const ggml_tensor* t, int64_t r) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + r * t->nb[1]);
}
// A source that the builder did not pass is a null entry in dst->src, which becomes a null data
// pointer here; the row loops take that as "no bias".
const float* data_or_null(const ggml_tensor* t) { return t == nullptr ? nullptr : static_cast<const float*>(t->data); }

// Sums of a row in eight double lanes: each lane sums in order, so the compiler can keep them
// in vector registers (a single running sum would be one add after another).
__attribute__((always_inline)) inline double sum_of(const float* in, int64_t n) {
  double lanes[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) lanes[j] += static_cast<double>(in[i + j]);
  }
  double sum = 0.0;
  // The last n % 8 values go into a sum of their own, and the lanes are added to it afterwards.
  for (; i < n; ++i) sum += static_cast<double>(in[i]);
  for (double lane : lanes) sum += lane;
  return sum;
}

// Forced inline so that the body is compiled again inside each wrapper below with that wrapper's
// target; the AVX2 version then comes from the same source as the plain one. The first pass stores
// the centred values in out while adding up their squares, and the second pass scales them there.
__attribute__((always_inline)) inline void layer_norm_row(const float* in, float* out, const float* w, const float* b,
                                                          int64_t n, float eps) {
  const float mean = static_cast<float>(sum_of(in, n) / static_cast<double>(n));
  double lanes[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int j = 0; j < 8; ++j) {
      const float centred = in[i + j] - mean;
      out[i + j] = centred;
      // The square is taken in float and only the adding up is in double.
      lanes[j] += static_cast<double>(centred * centred);
    }
  }
  double squares = 0.0;
  for (; i < n; ++i) {
    const float centred = in[i] - mean;
    out[i] = centred;
    squares += static_cast<double>(centred * centred);
  }
  for (double lane : lanes) squares += lane;
  // eps is added under the root, so a row of equal values does not divide by zero when eps is
  // positive: its centred values are all 0 and the output is just b. The variance divides by n,
  // not n - 1.
  const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
  for (i = 0; i < n; ++i) out[i] = out[i] * scale * w[i] + b[i];
}

void layer_norm_plain(const float* in, float* out, const float* w, const float* b, int64_t n, float eps) {
  layer_norm_row(in, out, w, b, n, eps);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// May only be called once uses(InstructionSet::avx2) has said yes, since the function is compiled
// with AVX2 and FMA whatever the rest of the build targets.
__attribute__((target("avx2,fma"))) void layer_norm_avx2(const float* in, float* out, const float* w, const float* b,
                                                         int64_t n, float eps) {
  layer_norm_row(in, out, w, b, n, eps);
}
#endif

void layer_norm_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const float* w = data_or_null(dst->src[1]);
  const float* b = data_or_null(dst->src[2]);
  // Read when the graph runs, not when it is built, which is why the caller's eps has to live that
  // long.
  const float eps = *static_cast<const float*>(userdata);
  const int64_t n = x->ne[0];
  auto* row = &layer_norm_plain;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) row = &layer_norm_avx2;
#endif
  const auto [first, end] = rows_of(x, ith, nth);
  for (int64_t r = first; r < end; ++r) row(row_of(x, r), row_of(dst, r), w, b, n, eps);
}

// silu(in + bias) into out; bias may be null.
void bias_silu_plain(const float* in, const float* bias, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    // Written as a division instead of x times a sigmoid. A very negative x still works: at x =
    // -100 the exponential overflows to infinity and the quotient is -0, the limit of silu.
    const float x = bias ? in[i] + bias[i] : in[i];
    out[i] = x / (1.0f + std::exp(-x));
  }
}

// Works in place on a, with the product by the sigmoid folded into one division: g = 0 halves a,
// and a large g leaves it nearly unchanged.
void gate_plain(float* a, const float* g, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = a[i] / (1.0f + std::exp(-g[i]));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2,fma"))) void bias_silu_avx2(const float* in, const float* bias, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    FloatLanes v;
    // memcpy loads and stores the lanes without asking for aligned rows.
    std::memcpy(&v, in + i, sizeof v);
    if (bias) {
      FloatLanes add;
      std::memcpy(&add, bias + i, sizeof add);
      v += add;
    }
    FloatLanes e = -v;
    exp_in_place(e);
    v = v / (1.0f + e);
    std::memcpy(out + i, &v, sizeof v);
  }
  // The plain version takes what is left: for n = 20 the loop covers 16 values and this call 4. A
  // null bias has to stay null here, because null plus an offset would be taken for a real bias.
  bias_silu_plain(in + i, bias ? bias + i : nullptr, out + i, n - i);
}

__attribute__((target("avx2,fma"))) void gate_avx2(float* a, const float* g, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    FloatLanes v, e;
    std::memcpy(&v, a + i, sizeof v);
    std::memcpy(&e, g + i, sizeof e);
    e = -e;
    exp_in_place(e);
    v = v / (1.0f + e);
    std::memcpy(a + i, &v, sizeof v);
  }
  gate_plain(a + i, g + i, n - i);
}
#endif

void bias_silu(const float* in, const float* bias, float* out, int64_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) return bias_silu_avx2(in, bias, out, n);
#endif
  bias_silu_plain(in, bias, out, n);
}

// a times the sigmoid of g, into a.
void gate(float* a, const float* g, int64_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) return gate_avx2(a, g, n);
#endif
  gate_plain(a, g, n);
}

// a and g are each walked with their own row stride, so they can be two halves of the same wider
// rows. The biased a goes straight into the output row, which gate then multiplies in place; the
// biased g needs scratch space because the source must stay unchanged.
void gated_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* g = dst->src[1];
  const float* a_bias = data_or_null(dst->src[2]);
  const float* g_bias = data_or_null(dst->src[3]);
  const int64_t n = a->ne[0];
  // The gate's row with its bias, one row at a time.
  std::vector<float> gates(static_cast<size_t>(n));
  const auto [first, end] = rows_of(a, ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const float* in = row_of(a, r);
    const float* gin = row_of(g, r);
    float* out = row_of(dst, r);
    for (int64_t i = 0; i < n; ++i) {
      out[i] = a_bias ? in[i] + a_bias[i] : in[i];
      gates[static_cast<size_t>(i)] = g_bias ? gin[i] + g_bias[i] : gin[i];
    }
    gate(out, gates.data(), n);
  }
}

void bias_silu_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* y = dst->src[0];
  const float* bias = data_or_null(dst->src[1]);
  const int64_t n = y->ne[0];
  const auto [first, end] = rows_of(y, ith, nth);
  for (int64_t r = first; r < end; ++r) bias_silu(row_of(y, r), bias, row_of(dst, r), n);
}

// sum += tap * in over n channels, or tap * v where in is null.
__attribute__((always_inline)) inline void add_tap_row(float* __restrict sum, const float* __restrict tap,
                                                       const float* __restrict in, float v, int64_t n) {
  // Two uses share this kernel: the depthwise convolution gives each channel its own input through
  // `in`, while the first convolution has a single input value v for all channels. The __restrict
  // pointers promise that sum, tap and in do not overlap, which lets the loops be vectorised
  // without overlap checks.
  if (in != nullptr) {
    for (int64_t c = 0; c < n; ++c) sum[c] += in[c] * tap[c];
    return;
  }
  for (int64_t c = 0; c < n; ++c) sum[c] += v * tap[c];
}

void add_tap_plain(float* sum, const float* tap, const float* in, float v, int64_t n) { add_tap_row(sum, tap, in, v, n); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2,fma"))) void add_tap_avx2(float* sum, const float* tap, const float* in, float v,
                                                      int64_t n) {
  add_tap_row(sum, tap, in, v, n);
}
#endif

using AddTap = void (*)(float*, const float*, const float*, float, int64_t);

// Returned as a pointer so that the instruction set is tested once per callback and not for each
// tap.
AddTap add_tap_kernel() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) return &add_tap_avx2;
#endif
  return &add_tap_plain;
}

// A kernel stored channel by channel (taps innermost) laid out tap by tap, so that each tap is
// one pass over contiguous channels.
std::vector<float> taps_first(const ggml_tensor* kernel, int64_t taps, int64_t channels) {
  const auto* w = static_cast<const float*>(kernel->data);
  std::vector<float> by_tap(static_cast<size_t>(taps * channels));
  for (int64_t c = 0; c < channels; ++c) {
    // With 3 taps and 2 channels, tap 1 of channel 1 moves from index 1 * 3 + 1 = 4 to index 1 * 2
    // + 1 = 3.
    for (int64_t k = 0; k < taps; ++k) by_tap[static_cast<size_t>(k * channels + c)] = w[c * taps + k];
  }
  return by_tap;
}

// Each frame's channels: the depthwise convolution over time of the frames around it (zeros
// past either end), plus the bias, through SiLU.
void depthwise_silu_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* weight = dst->src[1];
  const float* bias = data_or_null(dst->src[2]);
  const int64_t d = x->ne[0], frames = x->ne[1], taps = weight->ne[0];
  // The builder insists on an odd number of taps, so the window is symmetric: with 9 taps half is
  // 4, and frame t reads frames t - 4 to t + 4.
  const int64_t half = (taps - 1) / 2;
  const std::vector<float> by_tap = taps_first(weight, taps, d);
  std::vector<float> sums(static_cast<size_t>(d));
  const AddTap add_tap = add_tap_kernel();
  const auto [first, end] = rows_of(x, ith, nth);
  for (int64_t t = first; t < end; ++t) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int64_t k = 0; k < taps; ++k) {
      const int64_t from = t + k - half;
      // Skipping a frame outside the input gives the same sum as adding a row of zeros.
      if (from < 0 || from >= frames) continue;
      // Tap k meets frame t + k - half, so the kernel is applied without being reversed. The frame
      // may belong to another thread's range, which is fine because x is only read.
      add_tap(sums.data(), by_tap.data() + k * d, row_of(x, from), 0.0f, d);
    }
    bias_silu(sums.data(), bias, row_of(dst, t), d);
  }
}

void scaled_residual_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* y = dst->src[0];
  // The sources are y, residual, bias, unlike the builder's parameters, where bias comes before
  // residual.
  const ggml_tensor* residual = dst->src[1];
  const float* bias = data_or_null(dst->src[2]);
  const float scale = *static_cast<const float*>(userdata);
  const int64_t n = y->ne[0];
  const auto [first, end] = rows_of(y, ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const float* in = row_of(y, r);
    const float* add = row_of(residual, r);
    float* out = row_of(dst, r);
    // The scale covers y and its bias but not the residual: y = 2, bias = 1, scale = 0.5 and
    // residual = 10 give 11.5.
    for (int64_t i = 0; i < n; ++i) out[i] = add[i] + (bias ? in[i] + bias[i] : in[i]) * scale;
  }
}

// Frames t of the joined q, k, v product: part `part` (0 q, 1 k, 2 v) of the frame's row, head h.
const float* part_of(const ggml_tensor* qkv, int64_t t, int64_t part, int64_t d) { return row_of(qkv, t) + part * d; }

// Writes both query variants in one pass over the frames. Each thread owns a range of frames, and
// for those it fills rows scattered over all heads and both halves of dst.
void queries_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* qkv = dst->src[0];
  const float* u = data_or_null(dst->src[1]);
  const float* v = data_or_null(dst->src[2]);
  const float* bias = data_or_null(dst->src[3]);
  const int64_t dh = dst->ne[0], frames = dst->ne[1], heads = dst->ne[2];
  const int64_t d = dh * heads;
  // Split by frames and not with rows_of on dst, whose rows number frames * heads * 2.
  const int64_t per = (frames + nth - 1) / nth;
  float* out = static_cast<float*>(dst->data);
  for (int64_t t = std::min(frames, per * ith); t < std::min(frames, per * (ith + 1)); ++t) {
    const float* q = part_of(qkv, t, 0, d);
    for (int64_t h = 0; h < heads; ++h) {
      // dst is dh, frames, heads, 2, so the row of head h and frame t is h * frames + t, and the
      // second half starts heads * frames rows later. With dh = 64, 100 frames and 8 heads, head 2
      // of frame 5 starts at float 205 * 64 = 13120 for u and at 1005 * 64 = 64320 for v.
      float* with_u = out + (h * frames + t) * dh;
      float* with_v = out + ((heads + h) * frames + t) * dh;
      for (int64_t i = 0; i < dh; ++i) {
        // The joined rows hold the heads one after another, and u and v are dh by heads, so one
        // flat index serves q, its bias, u and v.
        const int64_t at = h * dh + i;
        const float x = bias ? q[at] + bias[at] : q[at];
        with_u[i] = x + u[at];
        with_v[i] = x + v[at];
      }
    }
  }
}

// Has the same frame split and head layout as queries_rows, with keys in the first half of dst and
// values in the second.
void keys_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* qkv = dst->src[0];
  const float* biases[2] = {data_or_null(dst->src[1]), data_or_null(dst->src[2])};
  const int64_t dh = dst->ne[0], frames = dst->ne[1], heads = dst->ne[2];
  const int64_t d = dh * heads;
  const int64_t per = (frames + nth - 1) / nth;
  auto* out = static_cast<ggml_fp16_t*>(dst->data);
  std::vector<float> row(static_cast<size_t>(dh));
  for (int64_t t = std::min(frames, per * ith); t < std::min(frames, per * (ith + 1)); ++t) {
    for (int64_t part = 0; part < 2; ++part) {
      // part + 1 steps over the queries, which fill the first d floats of the row.
      const float* x = part_of(qkv, t, part + 1, d);
      const float* bias = biases[part];
      for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < dh; ++i) {
          const int64_t at = h * dh + i;
          row[static_cast<size_t>(i)] = bias ? x[at] + bias[at] : x[at];
        }
        // The bias is added in full precision first, and one head's row at a time is then
        // converted to half floats.
        ggml_cpu_fp32_to_fp16(row.data(), out + ((part * heads + h) * frames + t) * dh, dh);
      }
    }
  }
}

// The first subsampling convolution: one input channel, a kw by kh kernel at stride 2 with one
// zero of padding, each output position's channels innermost, then bias and ReLU; no patch
// matrix is written.
void first_convolution_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* in = dst->src[0];
  const ggml_tensor* kernel = dst->src[1];
  const float* bias = data_or_null(dst->src[2]);
  const int64_t channels = dst->ne[0], out_w = dst->ne[1], out_h = dst->ne[2];
  const int64_t kw = kernel->ne[0], kh = kernel->ne[1], in_w = in->ne[0], in_h = in->ne[1];
  // The kernel is stored as kw, kh, 1, channels, so its width and height can be treated as one run
  // of kw * kh taps, with tap y * kw + x at column x of row y.
  const std::vector<float> by_tap = taps_first(kernel, kw * kh, channels);
  const AddTap add_tap = add_tap_kernel();
  // Threads share out the output's height, so each writes whole output lines.
  const int64_t per = (out_h + nth - 1) / nth;
  for (int64_t oh = std::min(out_h, per * ith); oh < std::min(out_h, per * (ith + 1)); ++oh) {
    for (int64_t ow = 0; ow < out_w; ++ow) {
      float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + oh * dst->nb[2] + ow * dst->nb[1]);
      std::fill(out, out + channels, 0.0f);
      for (int64_t y = 0; y < kh; ++y) {
        const int64_t ih = oh * 2 - 1 + y;
        if (ih < 0 || ih >= in_h) continue;
        const float* row = row_of(in, ih);
        for (int64_t x = 0; x < kw; ++x) {
          const int64_t iw = ow * 2 - 1 + x;
          if (iw < 0 || iw >= in_w) continue;
          // One input sample scales this tap's weights for all channels, hence the null row and
          // the value passed instead.
          add_tap(out, by_tap.data() + (y * kw + x) * channels, nullptr, row[iw], channels);
        }
      }
      for (int64_t c = 0; c < channels; ++c) {
        const float v = bias ? out[c] + bias[c] : out[c];
        // A NaN fails the comparison too and comes out as 0.
        out[c] = v > 0.0f ? v : 0.0f;
      }
    }
  }
}

// Null passes, as most biases are optional; a builder that needs the vector has to test for null
// itself, as fused_layer_norm does. Only the number of elements is compared, not how they are
// spread over the dimensions.
bool is_row_vector(const ggml_tensor* v, const ggml_tensor* x) {
  return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == x->ne[0]);
}

// Rows of floats one after another in memory, a row stride apart: a matrix or a view of some of
// its columns.
bool has_plain_rows(const ggml_tensor* t) {
  // The >= admits a view of part of a wider matrix, such as d columns out of rows of 2d floats. A
  // transposed matrix fails on nb[0] unless its rows are just one float apart.
  return t->nb[0] == sizeof(float) && t->ne[2] == 1 && t->ne[3] == 1 && t->nb[1] >= t->ne[0] * t->nb[0];
}

}  // namespace

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const float* eps) {
  // Contiguity matters here because the callback numbers rows straight through all the higher
  // dimensions.
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && w != nullptr && b != nullptr);
  GGML_ASSERT(is_row_vector(w, x) && is_row_vector(b, x));
  ggml_tensor* args[3] = {x, w, b};
  // The pointer itself is kept as userdata. The const_cast only fits ggml's signature, since the
  // callback does no more than read the value.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, layer_norm_rows,
                        GGML_N_TASKS_MAX, const_cast<float*>(eps));
}

ggml_tensor* fused_bias_silu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
  GGML_ASSERT(y->type == GGML_TYPE_F32 && ggml_is_contiguous(y) && is_row_vector(bias, y));
  ggml_tensor* args[2] = {y, bias};
  // The count leaves a null bias out of the sources, and the callback then finds null at index 1.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, bias ? 2 : 1,
                        bias_silu_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_depthwise_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && has_plain_rows(x) && x->ne[2] == 1 && x->ne[3] == 1);
  // One row of taps for each channel of x; taps_first relies on this layout and on the weights
  // having no gaps.
  GGML_ASSERT(weight->type == GGML_TYPE_F32 && ggml_is_contiguous(weight) && weight->ne[1] == x->ne[0]);
  GGML_ASSERT(weight->ne[0] % 2 == 1 && weight->ne[2] == 1 && weight->ne[3] == 1 && is_row_vector(bias, x));
  ggml_tensor* args[3] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, bias ? 3 : 2, depthwise_silu_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_first_convolution(ggml_context* ctx, ggml_tensor* in, ggml_tensor* kernel, ggml_tensor* bias) {
  GGML_ASSERT(in->type == GGML_TYPE_F32 && ggml_is_contiguous(in) && in->ne[2] == 1 && in->ne[3] == 1);
  GGML_ASSERT(kernel->type == GGML_TYPE_F32 && ggml_is_contiguous(kernel) && kernel->ne[2] == 1);
  // is_row_vector does not fit here: the bias has one value per output channel, not one per column
  // of the input.
  GGML_ASSERT(bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) &&
                                  ggml_nelements(bias) == kernel->ne[3]));
  // Padding adds one on each side, and the division rounds down: a width of 80 with a kernel of 3
  // gives 79 / 2 + 1 = 40.
  const int64_t out_w = (in->ne[0] + 2 - kernel->ne[0]) / 2 + 1;
  const int64_t out_h = (in->ne[1] + 2 - kernel->ne[1]) / 2 + 1;
  ggml_tensor* args[3] = {in, kernel, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, kernel->ne[3], out_w, out_h, 1, args, bias ? 3 : 2,
                        first_convolution_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_gated_unit(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, ggml_tensor* a_bias,
                              ggml_tensor* g_bias) {
  // The biases must come as a pair because a_bias alone decides below whether 4 or 2 sources are
  // passed.
  GGML_ASSERT(a->type == GGML_TYPE_F32 && has_plain_rows(a) && (a_bias == nullptr) == (g_bias == nullptr));
  GGML_ASSERT(g->type == GGML_TYPE_F32 && has_plain_rows(g) && ggml_are_same_shape(a, g));
  GGML_ASSERT(is_row_vector(a_bias, a) && is_row_vector(g_bias, a));
  ggml_tensor* args[4] = {a, g, a_bias, g_bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, a->ne[0], a->ne[1], a->ne[2], a->ne[3], args, a_bias ? 4 : 2, gated_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_scaled_residual(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* residual,
                                   const float* scale) {
  GGML_ASSERT(y->type == GGML_TYPE_F32 && ggml_is_contiguous(y) && is_row_vector(bias, y));
  GGML_ASSERT(residual->type == GGML_TYPE_F32 && ggml_is_contiguous(residual) && ggml_are_same_shape(y, residual));
  ggml_tensor* args[3] = {y, residual, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, bias ? 3 : 2,
                        scaled_residual_rows, GGML_N_TASKS_MAX, const_cast<float*>(scale));
}

ggml_tensor* fused_attention_queries(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* q_bias, ggml_tensor* u,
                                    ggml_tensor* v) {
  // The head layout is taken from u, and the width of qkv is then checked against three parts of
  // dh * heads.
  const int64_t dh = u->ne[0], heads = u->ne[1];
  GGML_ASSERT(qkv->type == GGML_TYPE_F32 && has_plain_rows(qkv) && qkv->ne[0] == 3 * dh * heads);
  GGML_ASSERT(u->type == GGML_TYPE_F32 && ggml_is_contiguous(u) && ggml_are_same_shape(u, v));
  GGML_ASSERT(v->type == GGML_TYPE_F32 && ggml_is_contiguous(v));
  GGML_ASSERT(q_bias == nullptr || (q_bias->type == GGML_TYPE_F32 && ggml_is_contiguous(q_bias) &&
                                    ggml_nelements(q_bias) == dh * heads));
  ggml_tensor* args[4] = {qkv, u, v, q_bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, dh, qkv->ne[1], heads, 2, args, q_bias ? 4 : 3, queries_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_attention_keys(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* k_bias, ggml_tensor* v_bias,
                                 int64_t heads) {
  // heads > 0 is tested before the remainder, which would otherwise divide by zero.
  GGML_ASSERT(qkv->type == GGML_TYPE_F32 && has_plain_rows(qkv) && heads > 0 && qkv->ne[0] % (3 * heads) == 0);
  GGML_ASSERT((k_bias == nullptr) == (v_bias == nullptr));
  const int64_t d = qkv->ne[0] / 3;
  for (const ggml_tensor* b : {k_bias, v_bias}) {
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == d));
  }
  ggml_tensor* args[3] = {qkv, k_bias, v_bias};
  // k_bias stands for both biases in the count, which the assertion on the pair above makes valid.
  return ggml_custom_4d(ctx, GGML_TYPE_F16, d / heads, qkv->ne[1], heads, 2, args, k_bias ? 3 : 1, keys_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace speech
