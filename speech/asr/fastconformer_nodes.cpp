/*
 * Computes chains of element-wise encoder steps inside single ggml custom nodes. The builders at
 * the end check types and shapes, then create a node with its operands in a fixed order; nothing
 * is computed until the graph runs. Then ggml calls the node's row function once per thread, and
 * the function finds its operands in dst->src in that same order and handles its own share of rows
 * or frames. Shares do not overlap, so the threads need no locks. A builder and its row function
 * must therefore agree on operand order, output type and output shape.
 */
#include "speech/asr/fastconformer_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/vector_exp.h"
#include "speech/instruction_set/instruction_set.h"

namespace speech {
namespace {

// Half-open: first is included and end is not.
struct RowRange {
  int64_t first, end;
};

// Whole rows to each thread.
RowRange rows_of(const ggml_tensor* t, int ith, int nth) {
  const int64_t rows = ggml_nrows(t);
  // Rounds up, so late threads may get less or nothing: 10 rows on 4 threads split as 3, 3, 3 and
  // 1, and 5 rows as 2, 2, 1 and 0. The min calls turn a share past the end into an empty range.
  const int64_t per = (rows + nth - 1) / nth;
  return {std::min(rows, per * ith), std::min(rows, per * (ith + 1))};
}

// Steps by nb[1] alone, so r may run on through the higher dimensions only where the matrices
// follow each other without gaps. The builders ensure this by asking for a contiguous tensor or a
// single matrix.
float* row_of(ggml_tensor* t, int64_t r) { return reinterpret_cast<float*>(static_cast<char*>(t->data) + r * t->nb[1]); }
const float* row_of(const ggml_tensor* t, int64_t r) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + r * t->nb[1]);
}
// An optional operand that the builder left out is a null entry in dst->src, and comes out here as
// a null pointer.
const float* data_or_null(const ggml_tensor* t) { return t == nullptr ? nullptr : static_cast<const float*>(t->data); }

// Normalizes in three passes over a row: mean, centred values with their squares, then scale,
// weight and bias. With a tiny eps, the row {1, 3} has mean 2 and variance 1, so it becomes {-1,
// 1} before w and b are applied.
void layer_norm_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const float* w = data_or_null(dst->src[1]);
  const float* b = data_or_null(dst->src[2]);
  const float eps = *static_cast<const float*>(userdata);
  const int64_t n = x->ne[0];
  const auto [first, end] = rows_of(x, ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const float* in = row_of(x, r);
    float* out = row_of(dst, r);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += in[i];
    const float mean = static_cast<float>(sum / static_cast<double>(n));
    double squares = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const float centred = in[i] - mean;
      out[i] = centred;
      squares += static_cast<double>(centred * centred);
    }
    // The variance divides by n, not n - 1, and eps sits inside the root. A constant row has
    // variance 0, so eps must be positive to keep the scale finite; such a row comes out as b.
    const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
    for (int64_t i = 0; i < n; ++i) out[i] = out[i] * scale * w[i] + b[i];
  }
}

// y / (1 + e^-y) equals y times its sigmoid. For a very negative y the exponential overflows to
// infinity and the quotient becomes zero, as it should.
void silu_plain(float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = y[i] / (1.0f + std::exp(-y[i]));
}

void gate_plain(float* a, const float* g, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = a[i] / (1.0f + std::exp(-g[i]));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The attribute compiles this one function for AVX2 and FMA whatever the build's baseline is, so
// it may be called only after the processor check in silu().
__attribute__((target("avx2,fma"))) void silu_avx2(float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    FloatLanes v;
    // memcpy loads and stores the lanes without asking for aligned memory, which a row inside a
    // tensor need not have.
    std::memcpy(&v, y + i, sizeof v);
    FloatLanes e = -v;
    exp_in_place(e);
    v = v / (1.0f + e);
    std::memcpy(y + i, &v, sizeof v);
  }
  // The remaining 0 to 7 values take the scalar path: a row of 20 does 16 in lanes and 4 here.
  // Since threads get whole rows, a value takes the same path for any thread count.
  silu_plain(y + i, n - i);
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

// Chooses at run time on x86-64 with GCC or Clang; elsewhere the scalar loop is what gets
// compiled.
void silu(float* y, int64_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) return silu_avx2(y, n);
#endif
  silu_plain(y, n);
}

// a times the sigmoid of g, into a.
void gate(float* a, const float* g, int64_t n) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (uses(InstructionSet::avx2)) return gate_avx2(a, g, n);
#endif
  gate_plain(a, g, n);
}

// Writes the biased first operand into dst and multiplies it there by the sigmoid of the biased
// gate. A value of 2 with a gate of 0 gives 2 / (1 + 1) = 1.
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
    // The two inputs may be column views of a wider matrix, so input and output rows each step by
    // their own tensor's stride.
    const float* in = row_of(a, r);
    const float* gin = row_of(g, r);
    float* out = row_of(dst, r);
    for (int64_t i = 0; i < n; ++i) {
      out[i] = a_bias ? in[i] + a_bias[i] : in[i];
      // The biased gate goes to a scratch row because g is an input that must stay unchanged. The
      // vector is local to the call, so threads do not share it.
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
  for (int64_t r = first; r < end; ++r) {
    const float* in = row_of(y, r);
    float* out = row_of(dst, r);
    // Adds the bias on the way into dst, so that silu can work in place without altering y.
    for (int64_t i = 0; i < n; ++i) out[i] = bias ? in[i] + bias[i] : in[i];
    silu(out, n);
  }
}

// Operand 1 is the residual and operand 2 the optional bias, unlike the order of the builder's
// parameters. With y 2, bias 1, scale 0.5 and residual 10 the result is 10 + 3 x 0.5 = 11.5.
void scaled_residual_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* y = dst->src[0];
  const ggml_tensor* residual = dst->src[1];
  const float* bias = data_or_null(dst->src[2]);
  const float scale = *static_cast<const float*>(userdata);
  const int64_t n = y->ne[0];
  const auto [first, end] = rows_of(y, ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const float* in = row_of(y, r);
    const float* add = row_of(residual, r);
    float* out = row_of(dst, r);
    for (int64_t i = 0; i < n; ++i) out[i] = add[i] + (bias ? in[i] + bias[i] : in[i]) * scale;
  }
}

// Frames t of the joined q, k, v product: part `part` (0 q, 1 k, 2 v) of the frame's row, head h.
const float* part_of(const ggml_tensor* qkv, int64_t t, int64_t part, int64_t d) { return row_of(qkv, t) + part * d; }

// Splits the joined rows into heads and writes the queries twice: q + u in the first half of dst
// and q + v in the second. The layout is [dh, frames, heads, 2], which puts the frames of one head
// next to each other.
void queries_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* qkv = dst->src[0];
  const float* u = data_or_null(dst->src[1]);
  const float* v = data_or_null(dst->src[2]);
  const float* bias = data_or_null(dst->src[3]);
  const int64_t dh = dst->ne[0], frames = dst->ne[1], heads = dst->ne[2];
  const int64_t d = dh * heads;
  const int64_t per = (frames + nth - 1) / nth;
  float* out = static_cast<float*>(dst->data);
  // Threads share out input frames, not output rows, because one frame feeds a row in every head
  // of both halves. Different frames write to different rows, so the shares stay apart.
  for (int64_t t = std::min(frames, per * ith); t < std::min(frames, per * (ith + 1)); ++t) {
    const float* q = part_of(qkv, t, 0, d);
    for (int64_t h = 0; h < heads; ++h) {
      float* with_u = out + (h * frames + t) * dh;
      // With 8 heads of 128 and 125 frames, head 1 of frame 2 lands at (1 x 125 + 2) x 128 = 16256
      // here, and its u twin lies 8 x 125 rows earlier.
      float* with_v = out + ((heads + h) * frames + t) * dh;
      for (int64_t i = 0; i < dh; ++i) {
        // One flat index serves q, its bias, u and v, because u and v are contiguous [dh, heads].
        const int64_t at = h * dh + i;
        const float x = bias ? q[at] + bias[at] : q[at];
        with_u[i] = x + u[at];
        with_v[i] = x + v[at];
      }
    }
  }
}

// Does for keys and values what queries_rows does for queries, with keys in the first half of dst
// and values in the second, stored as F16.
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
      // Part 0 of the joined row holds the queries, so keys and values start one part further on.
      const float* x = part_of(qkv, t, part + 1, d);
      const float* bias = biases[part];
      for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < dh; ++i) {
          const int64_t at = h * dh + i;
          row[static_cast<size_t>(i)] = bias ? x[at] + bias[at] : x[at];
        }
        // The biased values are gathered as floats first, so that one head's run is converted to
        // F16 in a single call.
        ggml_cpu_fp32_to_fp16(row.data(), out + ((part * heads + h) * frames + t) * dh, dh);
      }
    }
  }
}

// Null passes, as most biases are optional; a builder that needs the vector checks for null
// itself.
bool is_row_vector(const ggml_tensor* v, const ggml_tensor* x) {
  return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == x->ne[0]);
}

// Rows of floats one after another in memory, a row stride apart: a matrix or a view of some of
// its columns.
bool has_plain_rows(const ggml_tensor* t) {
  // A view of 1024 columns in a 3072-column matrix passes, with rows 12288 bytes apart. The outer
  // dimensions must be 1, because row_of would otherwise step from one matrix into the next at the
  // wrong place.
  return t->nb[0] == sizeof(float) && t->ne[2] == 1 && t->ne[3] == 1 && t->nb[1] >= t->ne[0] * t->nb[0];
}

}  // namespace

ggml_tensor* fused_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const float* eps) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && w != nullptr && b != nullptr);
  GGML_ASSERT(is_row_vector(w, x) && is_row_vector(b, x));
  ggml_tensor* args[3] = {x, w, b};
  // The node keeps the pointer to eps and reads it when the graph runs. The cast is there because
  // ggml takes a plain void pointer; layer_norm_rows does not write through it.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, layer_norm_rows,
                        GGML_N_TASKS_MAX, const_cast<float*>(eps));
}

ggml_tensor* fused_bias_silu(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias) {
  GGML_ASSERT(y->type == GGML_TYPE_F32 && ggml_is_contiguous(y) && is_row_vector(bias, y));
  ggml_tensor* args[2] = {y, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, bias ? 2 : 1,
                        bias_silu_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* fused_gated_unit(ggml_context* ctx, ggml_tensor* a, ggml_tensor* g, ggml_tensor* a_bias,
                              ggml_tensor* g_bias) {
  // Both biases or neither, because the operand count below is either 4 or 2.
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
  // The optional bias comes last, so that leaving it out shortens the list without moving the
  // residual.
  ggml_tensor* args[3] = {y, residual, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[0], y->ne[1], y->ne[2], y->ne[3], args, bias ? 3 : 2,
                        scaled_residual_rows, GGML_N_TASKS_MAX, const_cast<float*>(scale));
}

ggml_tensor* fused_attention_queries(ggml_context* ctx, ggml_tensor* qkv, ggml_tensor* q_bias, ggml_tensor* u,
                                    ggml_tensor* v) {
  // The head layout is read from u, so u and v are required, and a joined row must hold three
  // parts of dh * heads values: 3 x 128 x 8 = 3072.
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
  GGML_ASSERT(qkv->type == GGML_TYPE_F32 && has_plain_rows(qkv) && heads > 0 && qkv->ne[0] % (3 * heads) == 0);
  GGML_ASSERT((k_bias == nullptr) == (v_bias == nullptr));
  const int64_t d = qkv->ne[0] / 3;
  for (const ggml_tensor* b : {k_bias, v_bias}) {
    GGML_ASSERT(b == nullptr || (b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) && ggml_nelements(b) == d));
  }
  ggml_tensor* args[3] = {qkv, k_bias, v_bias};
  // The F16 type must match keys_rows, which writes ggml_fp16_t straight into the node's data.
  return ggml_custom_4d(ctx, GGML_TYPE_F16, d / heads, qkv->ne[1], heads, 2, args, k_bias ? 3 : 1, keys_rows,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace speech
