/*
 * Turns a convolution's separate products for every tap into a single one by preparing both of its
 * sides. unfold_rows adds a custom graph node whose callback, run by several threads at once,
 * copies the input row of each tap into one wide output row. UnfoldedConvolutions reorders the
 * weights once, at construction, so that their taps lie in the same order as in those rows.
 */
#include "speech/tts/unfold.h"

#include <algorithm>
#include <cstring>

#include "ggml-cpu.h"

#include "speech/core/error.h"

namespace speech {
namespace {

// Taps and dilation take 16 bits each of the node's parameter, the zeros before the rest.
static_assert(sizeof(uintptr_t) >= 8, "the unfolding node packs its parameters in a pointer");

// Threads split the output rows into blocks of per, rounded up: 10 rows on 4 threads give 3, 3, 3
// and 1. A thread whose block would begin past the end does nothing, and no two write the same
// row, so no locking is needed.
void unfold(ggml_tensor* dst, int ith, int nth, void* packed) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* state = dst->src[1];
  const auto bits = reinterpret_cast<uintptr_t>(packed);
  const int64_t k = static_cast<int64_t>(bits & 0xffff);
  const int64_t d = static_cast<int64_t>((bits >> 16) & 0xffff);
  const int64_t before = static_cast<int64_t>(bits >> 32);
  const int64_t c = x->ne[0];
  const int64_t held = state != nullptr ? state->ne[1] : 0;
  const int64_t frames = held + x->ne[1];
  const int64_t rows = dst->ne[1];
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t last = std::min(rows, per * (ith + 1));
  const size_t width = static_cast<size_t>(c) * ggml_type_size(dst->type);
  const bool convert = dst->type == GGML_TYPE_F16 && x->type == GGML_TYPE_F32;
  for (int64_t t = per * ith; t < last; ++t) {
    char* out = static_cast<char*>(dst->data) + t * dst->nb[1];
    for (int64_t j = 0; j < k; ++j) {
      // With 3 taps, dilation 2 and 4 zeros before, row 0 reads frames -4, -2 and 0: two blocks of
      // zeros, then the first real frame.
      const int64_t from = t - before + j * d;
      char* to = out + j * width;
      if (from < 0 || from >= frames) {
        std::memset(to, 0, width);
        continue;
      }
      // The state's rows come before x's.
      const ggml_tensor* source = from < held ? state : x;
      // Stepping by nb[1] lets the rows have gaps between them, as in a view. With 4 held rows,
      // frame 5 is row 1 of x.
      const char* in = static_cast<const char*>(source->data) + (from < held ? from : from - held) * source->nb[1];
      if (convert) {
        ggml_cpu_fp32_to_fp16(reinterpret_cast<const float*>(in), reinterpret_cast<ggml_fp16_t*>(to), c);
      } else {
        std::memcpy(to, in, width);
      }
    }
  }
}

}  // namespace

ggml_tensor* unfold_rows(ggml_context* ctx, ggml_tensor* x, int64_t taps, int64_t dilation, int64_t before,
                         int64_t after, ggml_type type, ggml_tensor* state) {
  GGML_ASSERT(taps > 0 && taps <= 0xffff && dilation > 0 && dilation <= 0xffff);
  GGML_ASSERT(before >= 0 && before <= 0x7fffffff && after >= 0);
  GGML_ASSERT(type == GGML_TYPE_F32 || type == GGML_TYPE_F16);
  GGML_ASSERT(x->type == GGML_TYPE_F32 || x->type == type);
  // Elements within a row must be adjacent, since unfold copies a row as one block.
  GGML_ASSERT(x->nb[0] == ggml_type_size(x->type));
  GGML_ASSERT(x->ne[2] == 1 && x->ne[3] == 1);
  GGML_ASSERT(state == nullptr || (state->type == x->type && state->nb[0] == x->nb[0] && state->ne[0] == x->ne[0] &&
                                   state->ne[2] == 1 && state->ne[3] == 1));
  // 11 frames with 4 zeros before, 3 taps and dilation 2 give 11 + 4 - 4 = 11 rows. An input
  // shorter than the reach of the taps gives none and stops at the assertion.
  const int64_t rows = x->ne[1] + (state != nullptr ? state->ne[1] : 0) + before + after - dilation * (taps - 1);
  GGML_ASSERT(rows > 0);
  ggml_tensor* args[2] = {x, state};
  const auto packed = static_cast<uintptr_t>(taps) | (static_cast<uintptr_t>(dilation) << 16) |
                      (static_cast<uintptr_t>(before) << 32);
  // The parameters travel in the pointer's own value, so no block of them has to stay alive until
  // the graph runs.
  return ggml_custom_4d(ctx, type, x->ne[0] * taps, rows, 1, 1, args, state != nullptr ? 2 : 1, unfold, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(packed));
}

UnfoldedConvolutions::UnfoldedConvolutions(const ModelFile& model, const std::vector<std::string>& weights,
                                           ggml_backend_t backend) {
  std::vector<std::string> names;
  for (const std::string& name : weights) {
    if (!model.is_loaded(name)) continue;
    const ggml_tensor* w = model.tensor(name);
    if (w->ne[2] > 1 && w->ne[3] == 1) names.push_back(name);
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
    // A constructor that throws does not get its destructor run, so what it holds is freed by
    // hand, here and in the catch below.
    ggml_free(context_);
    throw Error(ErrorCode::out_of_memory, "cannot allocate the codec's convolutions");
  }
  try {
    for (const std::string& name : names) {
      const ggml_tensor* w = model.tensor(name);
      const size_t row = w->nb[1];
      const int64_t outs = w->ne[1], taps = w->ne[2];
      std::vector<uint8_t> from(ggml_nbytes(w)), to(ggml_nbytes(w));
      ggml_backend_tensor_get(w, from.data(), 0, from.size());
      for (int64_t o = 0; o < outs; ++o) {
        for (int64_t j = 0; j < taps; ++j) {
          // Source rows run through the outputs first, those of the copy through the taps first.
          // With 2 outputs and 3 taps, tap 1 of output 0 moves from row 2 to row 1.
          std::memcpy(to.data() + static_cast<size_t>(o * taps + j) * row,
                      from.data() + static_cast<size_t>(j * outs + o) * row, row);
        }
      }
      ggml_backend_tensor_set(ggml_get_tensor(context_, name.c_str()), to.data(), 0, to.size());
    }
  } catch (...) {
    ggml_backend_buffer_free(buffer_);
    ggml_free(context_);
    throw;
  }
}

UnfoldedConvolutions::~UnfoldedConvolutions() {
  if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) ggml_free(context_);
}

ggml_tensor* UnfoldedConvolutions::find(const std::string& weight) const {
  return context_ != nullptr ? ggml_get_tensor(context_, weight.c_str()) : nullptr;
}

}  // namespace speech
