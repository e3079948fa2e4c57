/*
 * Prepares the input patches of strided convolutions as ggml custom nodes, and computes the
 * erf-based GELU in another. An unfolding node lays out the 3x3 patch of one output position as
 * one row, so that a later matrix product with the kernel weights completes the convolution. The
 * builders at the end fix the output shapes, and the functions above them fill in the data when
 * the graph runs, each thread taking its own range.
 */
#include "speech/asr/qwen3/audio_nodes.h"

#include <algorithm>
#include <cmath>

#include "speech/instruction_set/instruction_set.h"

#if defined(__x86_64__) && defined(__GLIBC__) && !defined(__SANITIZE_THREAD__)
#include <immintrin.h>
// Defined where glibc on x86-64 can supply the vector erf; it decides which gelu_run is compiled.
#define SPEECH_VECTOR_ERF 1
// glibc's vector erff for AVX2 (libmvec); declared for AVX2, as clang passes a vector
// argument only under the target it belongs to.
extern "C" __attribute__((target("avx2"))) __m256 _ZGVdN8v_erff(__m256);
#endif

namespace speech {
namespace {

// Output length for kernel 3, stride 2 and padding 1, which is half the input rounded up: 5 gives
// 3 and 4 gives 2.
int64_t halved(int64_t n) { return (n - 1) / 2 + 1; }

// Rows (ow, oh, z) split evenly between the threads.
struct RowRange {
  int64_t first, end;
};
RowRange rows_of(int64_t rows, int ith, int nth) {
  const int64_t per = (rows + nth - 1) / nth;
  return {std::min(rows, per * ith), std::min(rows, per * (ith + 1))};
}

void unfold_first(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t w = x->ne[0], h = x->ne[1];
  const int64_t ow = dst->ne[1], oh = dst->ne[2];
  const auto [first, end] = rows_of(ow * oh * dst->ne[3], ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const int64_t i = r % ow, j = (r / ow) % oh, z = r / (ow * oh);
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
    const char* plane = static_cast<const char*>(x->data) + z * x->nb[3];
    for (int64_t kh = 0; kh < 3; ++kh) {
      const int64_t ih = 2 * j + kh - 1;
      for (int64_t kw = 0; kw < 3; ++kw) {
        const int64_t iw = 2 * i + kw - 1;
        out[kh * 3 + kw] = ih < 0 || ih >= h || iw < 0 || iw >= w
                               ? 0.0f
                               : *reinterpret_cast<const float*>(plane + ih * x->nb[1] + iw * x->nb[0]);
      }
    }
    out[9] = 1.0f;
    std::fill(out + 10, out + 16, 0.0f);
  }
}

void unfold(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t c = x->ne[0], w = x->ne[1], h = x->ne[2];
  const int64_t ow = dst->ne[1], oh = dst->ne[2];
  const auto [first, end] = rows_of(ow * oh * dst->ne[3], ith, nth);
  for (int64_t r = first; r < end; ++r) {
    const int64_t i = r % ow, j = (r / ow) % oh, z = r / (ow * oh);
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r * dst->nb[1]);
    for (int64_t kh = 0; kh < 3; ++kh) {
      const int64_t ih = 2 * j + kh - 1;
      // Advancing out in the loop header keeps the taps in place even when the padding branch
      // continues early.
      for (int64_t kw = 0; kw < 3; ++kw, out += c) {
        const int64_t iw = 2 * i + kw - 1;
        if (ih < 0 || ih >= h || iw < 0 || iw >= w) {
          std::fill(out, out + c, 0.0f);
          continue;
        }
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + z * x->nb[3] +
                                                        ih * x->nb[2] + iw * x->nb[1]);
        // Channels are innermost and contiguous, so a tap's values can be copied in one run.
        std::copy(in, in + c, out);
      }
    }
  }
}

constexpr float kHalfSqrt2 = 0.70710678118654752440f;

// Half of x times 1 + erf(x / sqrt 2): an x of 1 gives about 0.5 x 1.683 = 0.841.
void gelu_plain(const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kHalfSqrt2));
}

#ifdef SPEECH_VECTOR_ERF
__attribute__((target("avx2,fma"))) void gelu_avx2(const float* x, float* y, int64_t n) {
  const __m256 scale = _mm256_set1_ps(kHalfSqrt2);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    const __m256 e = _ZGVdN8v_erff(_mm256_mul_ps(v, scale));
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, e)));
  }
  // Finishes the last 0 to 7 values with std::erf, whose result may differ from the vector version
  // in the last bits.
  gelu_plain(x + i, y + i, n - i);
}

void gelu_run(const float* x, float* y, int64_t n) {
  if (uses(InstructionSet::avx2)) {
    gelu_avx2(x, y, n);
  } else {
    gelu_plain(x, y, n);
  }
}
#else
// Gives the scalar loop the name gelu() calls, so the node's code is the same in both builds.
constexpr auto gelu_run = gelu_plain;
#endif

void gelu(ggml_tensor* dst, const ggml_tensor* x, int ith, int nth, void*) {
  const int64_t n = ggml_nelements(x);
  // Whole vectors per thread, so only the last thread takes a tail.
  const int64_t per = ((n + nth - 1) / nth + 7) / 8 * 8;
  // 100 values on 4 threads round up from 25 to 32 each, giving 32, 32, 32 and 4. Starting at
  // multiples of 8 also keeps a value on the same path for any thread count.
  const int64_t first = std::min(n, per * ith), end = std::min(n, per * (ith + 1));
  // With few values, later threads get an empty range: 10 values on 4 threads leave the last two
  // with nothing to do.
  if (first < end) gelu_run(static_cast<const float*>(x->data) + first, static_cast<float*>(dst->data) + first, end - first);
}

}  // namespace

ggml_tensor* unfold_first_convolution(ggml_context* ctx, ggml_tensor* x) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->ne[2] == 1 && x->nb[0] == sizeof(float));
  ggml_tensor* args[1] = {x};
  // The row width of 16 must agree with unfold_first, which fills nine taps, the one and six
  // zeros.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, 16, halved(x->ne[0]), halved(x->ne[1]), x->ne[3], args, 1, unfold_first,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* unfold_convolution(ggml_context* ctx, ggml_tensor* x) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
  ggml_tensor* args[1] = {x};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, 9 * x->ne[0], halved(x->ne[1]), halved(x->ne[2]), x->ne[3], args, 1, unfold,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* exact_gelu(ggml_context* ctx, ggml_tensor* x) {
  GGML_ASSERT(x->type == GGML_TYPE_F32 && ggml_is_contiguous(x));
  // The result takes the shape of x, and since x is contiguous, gelu can treat both as flat
  // arrays.
  return ggml_map_custom1(ctx, x, gelu, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace speech
