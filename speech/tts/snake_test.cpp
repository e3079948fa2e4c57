#include "speech/tts/snake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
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

double exact(double x, double alpha, double beta) {
  const double s = std::sin(alpha * x);
  return x + beta * s * s;
}

TEST(Snake, SineSquaredAcrossMagnitudes) {
  for (float v : {0.0f, 1e-20f, -1e-6f, 0.3f, -1.5707963f, 1.5707964f, 3.1415927f, -4.712389f, 10.0f, -123.456f,
                  1000.25f, 31415.9f, -9.0e4f}) {
    const double s = std::sin(static_cast<double>(v));
    EXPECT_NEAR(sine_squared(v), s * s, 1e-6) << v;
  }
  // Far beyond it the value is no longer exact but stays a square of a sine.
  for (float v : {3.0e6f, -7.5e9f, 3.0e38f}) {
    EXPECT_GE(sine_squared(v), 0.0f) << v;
    EXPECT_LE(sine_squared(v), 1.0f) << v;
  }
  EXPECT_TRUE(std::isnan(sine_squared(std::nanf(""))));
}

class SnakeKernels : public fixtures::InstructionSetTest {};

// The fused node matches the activation in double precision, in F32 and F16, over rows that
// need not be adjacent, on several threads, with the kernels of each instruction set.
TEST_P(SnakeKernels, FusedNodeMatchesTheActivation) {
  std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_cpu_init());
  ggml_backend_cpu_set_n_threads(backend.get(), 3);
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  const int64_t channels = 300, rows = 37;
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::vector<float> x(static_cast<size_t>(channels * rows * 2)), alpha(channels), beta(channels);
  for (float& v : x) v = normal(random);
  for (float& v : alpha) v = 1.0f + 0.3f * normal(random);
  for (float& v : beta) v = 0.5f + 0.2f * normal(random);
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    for (bool every_other : {false, true}) {
      Graph graph(64);
      ggml_context* ctx = graph.context();
      ggml_tensor* all = graph.input_f32(x, channels, rows * 2);
      // Every other row: a view whose rows are two rows apart.
      ggml_tensor* in = every_other ? ggml_view_2d(ctx, all, channels, rows, 2 * all->nb[1], 0)
                                    : ggml_view_2d(ctx, all, channels, rows, all->nb[1], 0);
      ggml_tensor* y = snake(ctx, in, graph.input_f32(alpha, channels), graph.input_f32(beta, channels), type);
      ASSERT_EQ(y->op, GGML_OP_CUSTOM);
      ASSERT_EQ(y->type, type);
      ggml_tensor* out = ggml_cast(ctx, y, GGML_TYPE_F32);
      graph.output(out);
      graph.compute(backend.get(), allocator.get());
      const std::vector<float> got = tensor_floats(out);
      ASSERT_EQ(got.size(), static_cast<size_t>(channels * rows));
      for (int64_t r = 0; r < rows; ++r) {
        const int64_t source = every_other ? 2 * r : r;
        for (int64_t c = 0; c < channels; ++c) {
          const double want = exact(x[static_cast<size_t>(source * channels + c)], alpha[static_cast<size_t>(c)],
                                    beta[static_cast<size_t>(c)]);
          const double allowed = type == GGML_TYPE_F32 ? 2e-6 * (1.0 + std::abs(want)) : 1e-3 * (1.0 + std::abs(want));
          ASSERT_NEAR(got[static_cast<size_t>(r * channels + c)], want, allowed) << r << " " << c;
        }
      }
    }
  }
}

SPEECH_EACH_INSTRUCTION_SET(SnakeKernels);

// Parameters of another shape than one value per channel keep the composed form.
TEST(Snake, OtherShapesKeepTheComposedForm) {
  Graph graph(64);
  ggml_context* ctx = graph.context();
  const std::vector<float> x(24, 0.5f), per_row(4, 1.0f), per_channel(6, 1.0f);
  ggml_tensor* y = snake(ctx, graph.input_f32(x, 6, 4), graph.input_f32(per_row, 1, 4), graph.input_f32(per_channel, 6));
  EXPECT_EQ(y->op, GGML_OP_ADD);
}

}  // namespace
}  // namespace speech
