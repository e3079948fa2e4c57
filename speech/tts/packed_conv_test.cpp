#include "speech/tts/packed_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/graph.h"
#include "speech/core/transformer_decoder.h"
#include "speech/testing/instruction_sets.h"

namespace speech {
namespace {

struct BackendFree {
  void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};

struct ConvCase {
  const char* what;
  int64_t in, out, taps, dilation, rows;
  bool bias;
  int64_t held = 0;  // rows of a state read before x's
};

class PackedConv : public fixtures::InstructionSetTest {};

// Against sums in double over the same F16 weights, with each kernel: remainders of the row
// tiles and of the input blocks, one row, dilations, no bias, inputs read at a row stride, on
// several threads, a thread's tiles past its first group (rows of every width, and wide rows
// whose groups are cut to fit the cache), and a state's rows read before the input's (all of
// a tap's rows, some of them, and more of them than the input has).
TEST_P(PackedConv, EqualsTheSumOverTaps) {
  EXPECT_EQ(packed_conv_runs_here(), GetParam() != InstructionSet::generic);
  std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_cpu_init());
  ggml_backend_cpu_set_n_threads(backend.get(), 3);
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  const ConvCase cases[] = {
      {"7 taps", 24, 32, 7, 1, 13, true},
      {"dilated", 16, 16, 3, 9, 6, true},
      {"a row past the wide tile", 16, 32, 2, 1, 25, true},
      {"a row past the narrow tile", 16, 48, 3, 1, 7, true},
      {"one row", 40, 48, 7, 3, 1, true},
      {"one tap, no bias", 300, 16, 1, 1, 7, false},
      {"inputs over two blocks", 520, 32, 2, 1, 11, true},
      {"many tiles and panels", 8, 160, 3, 1, 100, true},
      {"more than sixteen tiles a thread", 16, 16, 2, 1, 900, true},
      {"wide rows in small groups", 2000, 16, 1, 1, 121, true},
      {"a state as wide as the taps", 24, 32, 7, 1, 5, true, 6},
      {"a dilated state, more rows than the input", 16, 16, 3, 9, 1, true, 18},
      {"a state of one row, no bias", 40, 16, 2, 1, 9, false, 1},
  };
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const ConvCase& c : cases) {
    for (bool strided : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (strided ? ", strided rows" : ""));
      // The joined rows: the state's (if any), then x's.
      const int64_t frames = c.rows + c.dilation * (c.taps - 1);
      const int64_t own = frames - c.held;
      std::vector<ggml_fp16_t> w(static_cast<size_t>(c.in * c.out * c.taps));
      for (ggml_fp16_t& v : w) v = ggml_fp32_to_fp16(value(random));
      std::vector<float> x(static_cast<size_t>(c.in * frames * 2)), bias(static_cast<size_t>(c.out));
      for (float& v : x) v = value(random);
      for (float& v : bias) v = value(random);
      std::vector<ggml_fp16_t> packed(w.size());
      pack_conv_weight(w.data(), c.in, c.out, c.taps, packed.data());

      ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
      ggml_context* weights = ggml_init(params);
      int64_t ne[4];
      packed_conv_shape(c.in, c.out, c.taps, ne);
      ggml_tensor* pw = ggml_new_tensor(weights, GGML_TYPE_F16, 4, ne);
      ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, backend.get());
      ggml_backend_tensor_set(pw, packed.data(), 0, ggml_nbytes(pw));

      Graph graph(16);
      ggml_context* ctx = graph.context();
      ggml_tensor* all = graph.input_f32(x, c.in, frames * 2);
      const size_t stride = (strided ? 2 : 1) * all->nb[1];
      ggml_tensor* in = ggml_view_2d(ctx, all, c.in, own, stride, static_cast<size_t>(c.held) * stride);
      ggml_tensor* state = c.held > 0 ? ggml_view_2d(ctx, all, c.in, c.held, stride, 0) : nullptr;
      ggml_tensor* b = c.bias ? graph.input_f32(bias, c.out) : nullptr;
      ggml_tensor* y = packed_conv(ctx, pw, in, c.dilation, b, state);
      ASSERT_EQ(y->ne[0], c.out);
      ASSERT_EQ(y->ne[1], c.rows);
      graph.output(y);
      graph.compute(backend.get(), allocator.get());
      const std::vector<float> got = tensor_floats(y);
      for (int64_t t = 0; t < c.rows; ++t) {
        for (int64_t o = 0; o < c.out; ++o) {
          double want = c.bias ? bias[static_cast<size_t>(o)] : 0.0;
          double size = std::fabs(want);
          for (int64_t j = 0; j < c.taps; ++j) {
            const int64_t row = (t + j * c.dilation) * (strided ? 2 : 1);
            for (int64_t i = 0; i < c.in; ++i) {
              const double term = static_cast<double>(ggml_fp16_to_fp32(w[static_cast<size_t>((j * c.out + o) * c.in + i)])) *
                                  x[static_cast<size_t>(row * c.in + i)];
              want += term;
              size += std::fabs(term);
            }
          }
          ASSERT_NEAR(got[static_cast<size_t>(t * c.out + o)], want, 1e-6 * size + 1e-7) << t << " " << o;
        }
      }
      ggml_backend_buffer_free(buffer);
      ggml_free(weights);
    }
  }
}

SPEECH_EACH_INSTRUCTION_SET(PackedConv);

}  // namespace
}  // namespace speech
