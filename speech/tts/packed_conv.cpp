#include "speech/tts/packed_conv.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ggml-cpu.h"

#include "speech/core/error.h"
#include "speech/core/instruction_set.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace speech {
namespace {

// Inputs summed per pass: a panel's 16 x 256 F16 weights (8 KiB) and a tile's rows of them stay
// in the first-level cache while the tiles of a job go by.
constexpr int64_t block = 256;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SPEECH_PACKED_CONV 1

// R rows x 16 outputs in one register each, twelve rows a tile.
template <int R>
__attribute__((target("avx512f"))) void tile(const ggml_fp16_t* a, const float* x, size_t x_stride, int64_t n,
                                                 float* c, int64_t c_stride, const float* start) {
  __m512 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm512_loadu_ps(start != nullptr ? start : c + r * c_stride);
  const float* rows[R];
  for (int r = 0; r < R; ++r) rows[r] = reinterpret_cast<const float*>(reinterpret_cast<const char*>(x) + r * x_stride);
  for (int64_t k = 0; k < n; ++k) {
    // The zero-masked form: GCC 12 warns of the plain one's undefined operand.
    const __m512 a0 = _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 16 * k)));
    for (int r = 0; r < R; ++r) acc[r] = _mm512_fmadd_ps(a0, _mm512_set1_ps(rows[r][k]), acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm512_storeu_ps(c + r * c_stride, acc[r]);
}

template <int... R>
void tile_of(int rows, std::integer_sequence<int, R...>, const ggml_fp16_t* a, const float* x, size_t x_stride,
             int64_t n, float* c, int64_t c_stride, const float* start) {
  ((rows == R + 1 ? tile<R + 1>(a, x, x_stride, n, c, c_stride, start) : void()), ...);
}

void convolve(ggml_tensor* dst, int ith, int nth, void* packed_dilation) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* w = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const auto dilation = static_cast<int64_t>(reinterpret_cast<uintptr_t>(packed_dilation));
  const int64_t in = w->ne[1], taps = w->ne[2], panels = w->ne[3];
  const int64_t out = dst->ne[0], rows = dst->ne[1];
  constexpr int64_t tile_rows = 12;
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
  const int64_t pg = ith % panel_groups, tg = ith / panel_groups;
  const int64_t p0 = pg * panels / panel_groups, p1 = (pg + 1) * panels / panel_groups;
  const int64_t t0 = tg * tiles / tile_groups, t1 = (tg + 1) * tiles / tile_groups;
  // Sixteen tiles at a time: their inputs of one block stay in the second-level cache while
  // each panel's weights go by them from the first.
  for (int64_t ts = t0; ts < t1; ts += 16) {
    const int64_t te = std::min(t1, ts + 16);
    for (int64_t j = 0; j < taps; ++j) {
      for (int64_t c0 = 0; c0 < in; c0 += block) {
        const int64_t n = std::min(block, in - c0);
        const bool first = j == 0 && c0 == 0;
        for (int64_t p = p0; p < p1; ++p) {
          const ggml_fp16_t* a = weights + ((p * taps + j) * in + c0) * 16;
          for (int64_t t = ts; t < te; ++t) {
            const int64_t r0 = t * tile_rows;
            const int count = static_cast<int>(std::min(tile_rows, rows - r0));
            const auto* from = reinterpret_cast<const float*>(static_cast<const char*>(x->data) +
                                                              (r0 + j * dilation) * x->nb[1]) + c0;
            float* c = y + r0 * out + p * 16;
            const float* start = first ? (b != nullptr ? b + p * 16 : zeros) : nullptr;
            tile_of(count, std::make_integer_sequence<int, tile_rows>{}, a, from, x->nb[1], n, c, out, start);
          }
        }
      }
    }
  }
}
#endif

}  // namespace

bool packed_conv_runs_here() {
#if defined(SPEECH_PACKED_CONV)
  return uses(InstructionSet::avx512);
#else
  return false;
#endif
}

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

ggml_tensor* packed_conv(ggml_context* ctx, ggml_tensor* packed, ggml_tensor* x, int64_t dilation, ggml_tensor* bias) {
  // Weights packed before a lower cap still run: the processor has the kernel.
  GGML_ASSERT(cpu_instruction_set() == InstructionSet::avx512);
  GGML_ASSERT(packed->type == GGML_TYPE_F16 && packed->ne[0] == 16 && ggml_is_contiguous(packed));
  GGML_ASSERT(x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] == packed->ne[1]);
  GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1 && dilation > 0);
  const int64_t out = packed->ne[3] * 16;
  const int64_t rows = x->ne[1] - dilation * (packed->ne[2] - 1);
  GGML_ASSERT(rows > 0);
  GGML_ASSERT(bias == nullptr || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == out));
  ggml_tensor* args[3] = {x, packed, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, out, rows, 1, 1, args, bias != nullptr ? 3 : 2,
#if defined(SPEECH_PACKED_CONV)
                        convolve,
#else
                        nullptr,
#endif
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(dilation)));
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
