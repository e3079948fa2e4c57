#include "speech/tts/packed_conv.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ggml-cpu.h"

#include "speech/core/error.h"
#include "speech/instruction_set/instruction_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speech {
namespace {

// Inputs summed per pass: a panel's 16 x 256 F16 weights (8 KiB) and a tile's rows of them stay
// in the first-level cache while the tiles of a job go by.
constexpr int64_t block = 256;

static_assert(sizeof(uintptr_t) >= 8, "the convolution node packs its parameters in a pointer");

// The node's parameter: the dilation, and whether a bias and a state (rows before x) follow.
constexpr uintptr_t has_bias_bit = uintptr_t{1} << 32;
constexpr uintptr_t has_state_bit = uintptr_t{1} << 33;

// R rows x 16 outputs: c (+)= sum over k < n of a[16 k + l] rows[r][k]. Plain code, the form
// every processor runs.
template <int R>
void tile_generic(const ggml_fp16_t* a, const float* const* rows, int64_t n, float* c, int64_t c_stride,
                  const float* start) {
  float acc[R][16];
  for (int r = 0; r < R; ++r) std::memcpy(acc[r], start != nullptr ? start : c + r * c_stride, sizeof acc[r]);
  for (int64_t k = 0; k < n; ++k) {
    float w[16];
    for (int l = 0; l < 16; ++l) w[l] = ggml_fp16_to_fp32(a[16 * k + l]);
    for (int r = 0; r < R; ++r) {
      const float v = rows[r][k];
      for (int l = 0; l < 16; ++l) acc[r][l] += w[l] * v;
    }
  }
  for (int r = 0; r < R; ++r) std::memcpy(c + r * c_stride, acc[r], sizeof acc[r]);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SPEECH_PACKED_CONV_X86 1

// R rows x 16 outputs in one register each.
template <int R>
__attribute__((target("avx512f"))) void tile_avx512(const ggml_fp16_t* a, const float* const* rows, int64_t n,
                                                        float* c, int64_t c_stride, const float* start) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_loadu_ps(start != nullptr ? start : c + r * c_stride);
  for (int64_t k = 0; k < n; ++k) {
    // The zero-masked form: GCC 12 warns of the plain one's undefined operand.
    const __m512 a0 = _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * k)));
    for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(a0, _mm512_set1_ps(rows[r][k]), acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(c + r * c_stride, acc[r]);
}

// R rows x 16 outputs in two registers each: six rows fill twelve of the sixteen registers,
// the weights and a broadcast input the rest. Named accumulators: GCC keeps arrays of them on
// the stack, storing every one at each step.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void tile_avx2(const ggml_fp16_t* a, const float* const* rows, int64_t n,
                                                          float* c, int64_t c_stride, const float* start) {
  static_assert(R >= 1 && R <= 6);
  __m256 l0, h0, l1, h1, l2, h2, l3, h3, l4, h4, l5, h5;
  const float *x0 = rows[0], *x1 = nullptr, *x2 = nullptr, *x3 = nullptr, *x4 = nullptr, *x5 = nullptr;
#define SPEECH_TILE_ROW(i, step)                                                              \
  if constexpr (R > (i)) {                                                                    \
    step;                                                                                     \
  }
#define SPEECH_TILE_ROWS(step)                                                                                   \
  SPEECH_TILE_ROW(0, step(0)) SPEECH_TILE_ROW(1, step(1)) SPEECH_TILE_ROW(2, step(2)) SPEECH_TILE_ROW(3, step(3)) \
  SPEECH_TILE_ROW(4, step(4)) SPEECH_TILE_ROW(5, step(5))
#define SPEECH_LOAD(i)                                                 \
  {                                                                    \
    const float* from = start != nullptr ? start : c + (i) * c_stride; \
    l##i = _mm256_loadu_ps(from);                                      \
    h##i = _mm256_loadu_ps(from + 8);                                  \
    x##i = rows[i];                                                    \
  }
#define SPEECH_FMA(i)                                  \
  {                                                    \
    const __m256 v = _mm256_broadcast_ss(x##i + k);    \
    l##i = _mm256_fmadd_ps(a0, v, l##i);               \
    h##i = _mm256_fmadd_ps(a1, v, h##i);               \
  }
#define SPEECH_STORE(i)                                   \
  {                                                       \
    _mm256_storeu_ps(c + (i) * c_stride, l##i);           \
    _mm256_storeu_ps(c + (i) * c_stride + 8, h##i);       \
  }
  SPEECH_TILE_ROWS(SPEECH_LOAD)
  for (int64_t k = 0; k < n; ++k) {
    const __m256 a0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k)));
    const __m256 a1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16 * k + 8)));
    SPEECH_TILE_ROWS(SPEECH_FMA)
  }
  SPEECH_TILE_ROWS(SPEECH_STORE)
#undef SPEECH_STORE
#undef SPEECH_FMA
#undef SPEECH_LOAD
#undef SPEECH_TILE_ROWS
#undef SPEECH_TILE_ROW
}
#endif

using Tile = void (*)(const ggml_fp16_t*, const float* const*, int64_t, float*, int64_t, const float*);

// The tiles of 1 .. N rows of one kernel.
template <template <int> class K, int... R>
constexpr std::array<Tile, sizeof...(R)> tiles_of(std::integer_sequence<int, R...>) {
  return {&K<R + 1>::run...};
}

template <int R>
struct Generic {
  static void run(const ggml_fp16_t* a, const float* const* rows, int64_t n, float* c, int64_t s, const float* st) {
    tile_generic<R>(a, rows, n, c, s, st);
  }
};
#if defined(SPEECH_PACKED_CONV_X86)
template <int R>
struct Avx512 {
  static void run(const ggml_fp16_t* a, const float* const* rows, int64_t n, float* c, int64_t s, const float* st) {
    tile_avx512<R>(a, rows, n, c, s, st);
  }
};
template <int R>
struct Avx2 {
  static void run(const ggml_fp16_t* a, const float* const* rows, int64_t n, float* c, int64_t s, const float* st) {
    tile_avx2<R>(a, rows, n, c, s, st);
  }
};
#endif

constexpr int max_tile_rows = 12;

// The tile kernels of the set in use, their rows, and whether the tiles a panel's weights go by
// are as many as fit the second-level cache with the outputs (or sixteen, the AVX-512 tuning).
struct Kernel {
  int rows;
  const Tile* tiles;
  bool fitted;
};

Kernel kernel_here() {
  static constexpr auto generic = tiles_of<Generic>(std::make_integer_sequence<int, 4>{});
#if defined(SPEECH_PACKED_CONV_X86)
  static constexpr auto avx512 = tiles_of<Avx512>(std::make_integer_sequence<int, 12>{});
  static constexpr auto avx2 = tiles_of<Avx2>(std::make_integer_sequence<int, 6>{});
  if (uses(InstructionSet::avx512)) return {12, avx512.data(), false};
  if (uses(InstructionSet::avx2)) return {6, avx2.data(), true};
#endif
  return {4, generic.data(), true};
}

void convolve(ggml_tensor* dst, int ith, int nth, void* parameter) {
  const auto bits = reinterpret_cast<uintptr_t>(parameter);
  const auto dilation = static_cast<int64_t>(bits & 0xffffffffu);
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  int next = 2;
  const ggml_tensor* bias = (bits & has_bias_bit) != 0 ? dst->src[next++] : nullptr;
  const ggml_tensor* state = (bits & has_state_bit) != 0 ? dst->src[next] : nullptr;
  const int64_t before = state != nullptr ? state->ne[1] : 0;
  const int64_t in = w->ne[1], taps = w->ne[2], panels = w->ne[3];
  const int64_t out = dst->ne[0], rows = dst->ne[1];
  const Kernel kernel = kernel_here();
  const int64_t tile_rows = kernel.rows;
  const int64_t tiles = (rows + tile_rows - 1) / tile_rows;
  // One share of panels by tiles per thread, the grid whose largest share is the smallest: a
  // node waits for its slowest thread.
  int64_t panel_groups = 1, tile_groups = 1, largest = panels * tiles;
  for (int64_t pg = 1; pg <= std::min<int64_t>(nth, panels); ++pg) {
    const int64_t tg = std::min<int64_t>(nth / pg, tiles);
    const int64_t share = ((panels + pg - 1) / pg) * ((tiles + tg - 1) / tg);
    if (share < largest) {
      largest = share;
      panel_groups = pg;
      tile_groups = tg;
    }
  }
  if (ith >= panel_groups * tile_groups) return;
  // Zero outputs start every sum when there is no bias.
  alignas(32) float zeros[16] = {};
  auto* y = static_cast<float*>(dst->data);
  const auto* weights = static_cast<const ggml_fp16_t*>(w->data);
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  // Input row i of the joined rows: the state's before x's.
  const auto row = [&](int64_t i) {
    return i < before ? reinterpret_cast<const float*>(static_cast<const char*>(state->data) + i * state->nb[1])
                      : reinterpret_cast<const float*>(static_cast<const char*>(x->data) + (i - before) * x->nb[1]);
  };
  const int64_t pg = ith % panel_groups, tg = ith / panel_groups;
  const int64_t p0 = pg * panels / panel_groups, p1 = (pg + 1) * panels / panel_groups;
  const int64_t t0 = tg * tiles / tile_groups, t1 = (tg + 1) * tiles / tile_groups;
  // Groups of tiles whose inputs of one block stay in the second-level cache while each panel's
  // weights go by them from the first: sixteen, or up to 192 rows whose inputs and this thread's
  // outputs take half of a 512 KiB cache (wide rows of both spill it otherwise, and the sums
  // then wait on the third level).
  const int64_t fitting = (256 << 10) / ((in + (p1 - p0) * 16) * static_cast<int64_t>(sizeof(float)));
  const int64_t group = kernel.fitted ? std::clamp<int64_t>(fitting / tile_rows, 1, 192 / tile_rows) : 16;
  const float* from[max_tile_rows];
  for (int64_t ts = t0; ts < t1; ts += group) {
    const int64_t te = std::min(t1, ts + group);
    for (int64_t j = 0; j < taps; ++j) {
      for (int64_t c0 = 0; c0 < in; c0 += block) {
        const int64_t n = std::min(block, in - c0);
        const bool first = j == 0 && c0 == 0;
        for (int64_t p = p0; p < p1; ++p) {
          const ggml_fp16_t* a = weights + ((p * taps + j) * in + c0) * 16;
          for (int64_t t = ts; t < te; ++t) {
            const int64_t r0 = t * tile_rows;
            const int count = static_cast<int>(std::min(tile_rows, rows - r0));
            for (int r = 0; r < count; ++r) from[r] = row(r0 + r + j * dilation) + c0;
            float* c = y + r0 * out + p * 16;
            const float* start = first ? (b != nullptr ? b + p * 16 : zeros) : nullptr;
            kernel.tiles[count - 1](a, from, n, c, out, start);
          }
        }
      }
    }
  }
}

}  // namespace

bool packed_conv_runs_here() { return uses(InstructionSet::avx2); }

void pack_conv_weight(const ggml_fp16_t* w, int64_t in, int64_t out, int64_t taps, ggml_fp16_t* packed) {
  for (int64_t p = 0; p < out / 16; ++p) {
    for (int64_t j = 0; j < taps; ++j) {
      for (int64_t c = 0; c < in; ++c) {
        ggml_fp16_t* to = packed + ((p * taps + j) * in + c) * 16;
        for (int64_t l = 0; l < 16; ++l) to[l] = w[(j * out + p * 16 + l) * in + c];
      }
    }
  }
}

ggml_tensor* packed_conv(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, int64_t dilation, ggml_tensor* bias,
                         ggml_tensor* state) {
  GGML_ASSERT(packed->type == GGML_TYPE_F16 && packed->ne[0] == 16 && ggml_is_contiguous(packed));
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] == packed->ne[1]);
  GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1 && dilation > 0 && dilation <= 0xffffffff);
  GGML_ASSERT(state == nullptr || (state->type == GGML_TYPE_F32 && state->nb[0] == sizeof(float) &&
                                   state->ne[0] == x->ne[0] && state->ne[2] == 1 && state->ne[3] == 1));
  const int64_t out = packed->ne[3] * 16;
  const int64_t rows = x->ne[1] + (state != nullptr ? state->ne[1] : 0) - dilation * (packed->ne[2] - 1);
  GGML_ASSERT(rows > 0);
  GGML_ASSERT(bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == out));
  ggml_tensor* args[4] = {x, packed, nullptr, nullptr};
  int n = 2;
  auto bits = static_cast<uintptr_t>(dilation);
  if (bias != nullptr) {
    args[n++] = bias;
    bits |= has_bias_bit;
  }
  if (state != nullptr) {
    args[n++] = state;
    bits |= has_state_bit;
  }
  return ggml_custom_4d(ctx, GGML_TYPE_F32, out, rows, 1, 1, args, n, convolve, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(bits));
}

PackedConvolutions::PackedConvolutions(const ModelFile& model, const std::vector<std::string>& weights,
                                       ggml_backend_t backend, const std::vector<std::string>& matrices) {
  if (!ggml_backend_is_cpu(backend) || !packed_conv_runs_here()) return;
  struct Packing {
    std::string name;
    int64_t in, out, taps;
  };
  std::vector<Packing> packings;
  for (const auto* list : {&weights, &matrices}) {
    for (const std::string& name : *list) {
      if (!model.is_loaded(name)) continue;
      const ggml_tensor* w = model.tensor(name);
      if (w->type != GGML_TYPE_F16 || w->ne[3] != 1 || !ggml_is_contiguous(w)) continue;
      const Packing p = list == &weights ? Packing{name, w->ne[0], w->ne[1], w->ne[2]}
                                         : Packing{name, w->ne[0], w->ne[1] * w->ne[2], 1};
      if (p.out % 16 == 0) packings.push_back(p);
    }
  }
  if (packings.empty()) return;
  ggml_init_params params{ggml_tensor_overhead() * packings.size(), nullptr, true};
  context_ = ggml_init(params);
  if (context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's convolutions");
  for (const Packing& p : packings) {
    int64_t ne[4];
    packed_conv_shape(p.in, p.out, p.taps, ne);
    ggml_set_name(ggml_new_tensor(context_, GGML_TYPE_F16, 4, ne), p.name.c_str());
  }
  buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend);
  if (buffer_ == nullptr) {
    ggml_free(context_);
    context_ = nullptr;
    throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's convolutions");
  }
  try {
    for (const Packing& p : packings) {
      const ggml_tensor* w = model.tensor(p.name);
      std::vector<ggml_fp16_t> from(static_cast<size_t>(ggml_nelements(w))), to(from.size());
      ggml_backend_tensor_get(w, from.data(), 0, ggml_nbytes(w));
      pack_conv_weight(from.data(), p.in, p.out, p.taps, to.data());
      ggml_backend_tensor_set(ggml_get_tensor(context_, p.name.c_str()), to.data(), 0, ggml_nbytes(w));
    }
  } catch (...) {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw;
  }
}

PackedConvolutions::~PackedConvolutions() {
  if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) ggml_free(context_);
}

ggml_tensor* PackedConvolutions::find(const std::string& weight) const {
  return context_ != nullptr ? ggml_get_tensor(context_, weight.c_str()) : nullptr;
}

}  // namespace speech
