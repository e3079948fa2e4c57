/*
 * Builds a single ggml graph node that applies the activation row by row, or falls back to the
 * composed operations when the operands don't fit the kernels. snake() checks types and layout and
 * stores x, alpha and beta as the node's sources in that order. When the graph runs, snake_rows
 * reads them back by position, takes its thread's share of rows and hands each to snake_row, which
 * picks the AVX2 or scalar kernel. The row code does no checks of its own and relies on those made
 * in snake().
 */
#include "speech/tts/snake.h"

#include <algorithm>
#include <cstdint>

#include "ggml-cpu.h"
#include "speech/instruction_set/instruction_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speech {
namespace {

// sin^2(v) = sin^2(v - k pi) for the nearest integer k, so the sign of the reduced sine never
// matters; pi in three parts keeps v - k pi exact for |k| below 2^15, and the Taylor series to
// degree 13 errs by less than 1e-9 on [-pi/2, pi/2]. Branch-free so that the loops vectorize.
inline float sine_squared_of(float v) {
  constexpr float inv_pi = 0.318309886183790671538f;
  constexpr float pi_a = 3.140625f;
  constexpr float pi_b = 9.67502593994140625e-4f;
  constexpr float pi_c = 1.509957990978376432e-7f;
  constexpr float round_magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  // The order of operations matters: folding the add and subtract away would leave k unrounded.
  // For v = 10, v / pi is 3.183, so k = 3, r = 0.5752 and the squared sine is 0.296.
  const float k = (v * inv_pi + round_magic) - round_magic;
  const float r = ((v - k * pi_a) - k * pi_b) - k * pi_c;
  const float r2 = r * r;
  float p = 1.0f / 6227020800.0f;
  // Horner steps in r^2, from 1/13! down to 1; the odd power comes back with the final product by
  // r.
  p = p * r2 - 1.0f / 39916800.0f;
  p = p * r2 + 1.0f / 362880.0f;
  p = p * r2 - 1.0f / 5040.0f;
  p = p * r2 + 1.0f / 120.0f;
  p = p * r2 - 1.0f / 6.0f;
  p = p * r2 + 1.0f;
  const float s = r * p;
  const float s2 = s * s;
  // For huge v the reduction fails and r may lie far outside the series' range, so the square is
  // capped at 1. A NaN compares false and is returned as it is.
  return 1.0f < s2 ? 1.0f : s2;
}

void snake_row_scalar(const float* x, const float* alpha, const float* beta, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = x[i] + beta[i] * sine_squared_of(alpha[i] * x[i]);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same steps eight lanes at a time.
__attribute__((target("avx2,fma"))) void snake_row_avx2(const float* x, const float* alpha, const float* beta,
                                                         float* out, int64_t n) {
  const __m256 inv_pi = _mm256_set1_ps(0.318309886183790671538f);
  const __m256 pi_a = _mm256_set1_ps(3.140625f);
  const __m256 pi_b = _mm256_set1_ps(9.67502593994140625e-4f);
  const __m256 pi_c = _mm256_set1_ps(1.509957990978376432e-7f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const float c[6] = {1.0f / 6227020800.0f, -1.0f / 39916800.0f, 1.0f / 362880.0f,
                      -1.0f / 5040.0f,      1.0f / 120.0f,       -1.0f / 6.0f};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 xv = _mm256_loadu_ps(x + i);
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(alpha + i), xv);
    // The rounding mode is given explicitly, so this doesn't need the magic constant of the scalar
    // code.
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(v, inv_pi), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Each fused step rounds once, so results may differ from the scalar ones in the last bits.
    __m256 r = _mm256_fnmadd_ps(k, pi_a, v);
    r = _mm256_fnmadd_ps(k, pi_b, r);
    r = _mm256_fnmadd_ps(k, pi_c, r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    __m256 p = _mm256_set1_ps(c[0]);
    for (int j = 1; j < 6; ++j) p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(c[j]));
    p = _mm256_fmadd_ps(p, r2, one);
    const __m256 sv = _mm256_mul_ps(r, p);
    // min(1, s^2) keeps a NaN (the second operand).
    const __m256 s2 = _mm256_min_ps(one, _mm256_mul_ps(sv, sv));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(_mm256_loadu_ps(beta + i), s2, xv));
  }
  // The last n % 8 elements: for n = 300 the vector loop covers 296 and 4 remain.
  snake_row_scalar(x + i, alpha + i, beta + i, out + i, n - i);
}

void snake_row(const float* x, const float* alpha, const float* beta, float* out, int64_t n) {
  // The AVX2 kernel is compiled for its target whatever the build flags, so the choice has to be
  // made at run time.
  if (uses(InstructionSet::avx2)) {
    snake_row_avx2(x, alpha, beta, out, n);
  } else {
    snake_row_scalar(x, alpha, beta, out, n);
  }
}
#else
void snake_row(const float* x, const float* alpha, const float* beta, float* out, int64_t n) {
  snake_row_scalar(x, alpha, beta, out, n);
}
#endif

void snake_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const auto* alpha = static_cast<const float*>(dst->src[1]->data);
  const auto* beta = static_cast<const float*>(dst->src[2]->data);
  const int64_t n = x->ne[0];
  const int64_t rows = x->ne[1] * x->ne[2] * x->ne[3];
  // Rounded up: 37 rows on 3 threads give 13, 13 and 11. With fewer rows than threads, the surplus
  // threads get first >= last and do nothing.
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t first = per * ith;
  const int64_t last = std::min(rows, first + per);
  constexpr int64_t piece = 256;
  float buffer[piece];
  for (int64_t r = first; r < last; ++r) {
    // Unravels the flat row index; the byte strides then locate the row, so x may be a view with
    // gaps between rows.
    const int64_t i1 = r % x->ne[1];
    const int64_t i2 = (r / x->ne[1]) % x->ne[2];
    const int64_t i3 = r / (x->ne[1] * x->ne[2]);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                    i2 * x->nb[2] + i3 * x->nb[3]);
    char* row = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    if (dst->type == GGML_TYPE_F32) {
      snake_row(in, alpha, beta, reinterpret_cast<float*>(row), n);
      continue;
    }
    auto* half = reinterpret_cast<ggml_fp16_t*>(row);
    // F16 output goes through a small stack buffer, private to each thread, so no work memory is
    // needed: a row of 300 is done as 256 and 44.
    for (int64_t i = 0; i < n; i += piece) {
      const int64_t m = std::min(piece, n - i);
      snake_row(in + i, alpha + i, beta + i, buffer, m);
      ggml_cpu_fp32_to_fp16(buffer, half + i, m);
    }
  }
}

bool fusable(const ggml_tensor* x, const ggml_tensor* v) {
  // snake_rows indexes the parameters as a plain float array of x->ne[0] values, which these
  // conditions guarantee.
  return v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == x->ne[0];
}

}  // namespace

float sine_squared(float v) { return sine_squared_of(v); }

ggml_tensor* snake_composed(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta) {
  // x comes first in the product because ggml_mul repeats its second operand to the shape of the
  // first.
  return ggml_add(ctx, x, ggml_mul(ctx, ggml_sqr(ctx, ggml_sin(ctx, ggml_mul(ctx, x, alpha))), beta));
}

ggml_tensor* snake(ggml_context* ctx, ggml_tensor* x, ggml_tensor* alpha, ggml_tensor* beta, ggml_type type) {
  // Elements within a row of x must be adjacent, since the kernels step by one float; the outer
  // strides are free.
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !fusable(x, alpha) || !fusable(x, beta) ||
      (type != GGML_TYPE_F32 && type != GGML_TYPE_F16)) {
    ggml_tensor* y = snake_composed(ctx, x, alpha, beta);
    return type == GGML_TYPE_F32 ? y : ggml_cast(ctx, y, type);
  }
  ggml_tensor* args[3] = {x, alpha, beta};
  return ggml_custom_4d(ctx, type, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, snake_rows, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace speech
