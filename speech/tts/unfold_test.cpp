/*
 * Checks unfold_rows against a plain index formula, for a table of paddings and for each pairing
 * of types and row spacing. Every case builds a small graph on the CPU backend, views the same
 * random frames as an input and, where the case asks for one, a state, then compares the output
 * value by value. The expected values come from the joined frames alone, so splitting off a state
 * must change nothing.
 */
#include "speech/tts/unfold.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/graph.h"
#include "speech/core/transformer_decoder.h"

namespace speech {
namespace {

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};

struct UnfoldCase {
  const char* what;
  int64_t taps, dilation, before, after;
  int64_t held = 0;  // the first rows given as a state, read before the rest
};

// Every row of every padding, in F32, F16 from F32 and F16 from F16, from rows that need not be
// adjacent, on several threads, with the first rows given apart as a state (zeros before it, and
// a state of more rows than the rest). The values are exact in F16, so every result is exact.
TEST(Unfold, RowsMatchTheConvolutionsInputs) {
  std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_cpu_init());
  // Three threads divide 11 rows as 4, 4 and 3, and the 4 rows of the case with fewer rows out as
  // 2, 2 and 0, so a thread left without work is covered too.
  ggml_backend_cpu_set_n_threads(backend.get(), 3);
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  const int64_t channels = 5, frames = 11;
  std::mt19937 random(7);
  // Quarters up to 250 need at most 10 significant bits, and F16 has 11.
  std::uniform_int_distribution<int> quarter(-1000, 1000);
  // Twice the frames, so that a view of every other row still finds 11.
  std::vector<float> x(static_cast<size_t>(channels * frames * 2));
  for (float& v : x) v = static_cast<float>(quarter(random)) / 4.0f;
  const UnfoldCase cases[] = {
      {"causal", 3, 2, 4, 0},          {"same length", 7, 1, 3, 3},   {"same length, dilated", 3, 9, 9, 9},
      {"even taps, same length", 4, 1, 1, 2}, {"no padding", 2, 3, 0, 0}, {"fewer rows out", 5, 2, 1, 0},
      {"causal, from a state", 3, 2, 0, 0, 4}, {"zeros before a state", 3, 2, 2, 1, 3},
      {"a state of most rows", 7, 1, 0, 0, 9},
  };
  struct Types {
    ggml_type in, out;
  };
  for (const UnfoldCase& c : cases) {
    for (Types types : {Types{GGML_TYPE_F32, GGML_TYPE_F32}, Types{GGML_TYPE_F32, GGML_TYPE_F16},
                        Types{GGML_TYPE_F16, GGML_TYPE_F16}}) {
      for (bool every_other : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (types.out == GGML_TYPE_F16 ? " F16" : " F32") +
                     (types.in == GGML_TYPE_F16 ? " from F16" : "") + (every_other ? ", every other row" : ""));
        Graph graph(64);
        ggml_context* ctx = graph.context();
        ggml_tensor* all = graph.input_f32(x, channels, frames * 2);
        const size_t stride = (every_other ? 2 : 1) * all->nb[1];
        // The input begins where the state ends: with 4 held rows it starts at row 4 of the view
        // and has 7.
        ggml_tensor* in = ggml_view_2d(ctx, all, channels, frames - c.held, stride, static_cast<size_t>(c.held) * stride);
        ggml_tensor* state = c.held > 0 ? ggml_view_2d(ctx, all, channels, c.held, stride, 0) : nullptr;
        // The cast packs the rows, so gaps between rows reach the node in the F32 inputs.
        if (types.in == GGML_TYPE_F16) {
          in = ggml_cast(ctx, in, GGML_TYPE_F16);
          if (state != nullptr) state = ggml_cast(ctx, state, GGML_TYPE_F16);
        }
        ggml_tensor* rows = unfold_rows(ctx, in, c.taps, c.dilation, c.before, c.after, types.out, state);
        ASSERT_EQ(rows->type, types.out);
        const int64_t n = frames + c.before + c.after - c.dilation * (c.taps - 1);
        ASSERT_EQ(rows->ne[0], channels * c.taps);
        ASSERT_EQ(rows->ne[1], n);
        ggml_tensor* out = ggml_cast(ctx, rows, GGML_TYPE_F32);
        graph.output(out);
        graph.compute(backend.get(), allocator.get());
        const std::vector<float> got = tensor_floats(out);
        for (int64_t t = 0; t < n; ++t) {
          for (int64_t j = 0; j < c.taps; ++j) {
            const int64_t from = t - c.before + j * c.dilation;
            for (int64_t ch = 0; ch < channels; ++ch) {
              // from counts frames of the view, so with every other row taken, frame 3 is row 6 of
              // x.
              const float want = from < 0 || from >= frames
                                     ? 0.0f
                                     : x[static_cast<size_t>((every_other ? 2 * from : from) * channels + ch)];
              ASSERT_EQ(got[static_cast<size_t>((t * c.taps + j) * channels + ch)], want) << t << " " << j << " " << ch;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace speech
