#include "speech/asr/qwen3/audio_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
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

class AudioNodeKernels : public fixtures::InstructionSetTest {};

// The GELU node against x / 2 (1 + erf(x / sqrt 2)) in double precision, across both tails, on
// threads whose shares end in part vectors, with the kernels of each instruction set.
TEST_P(AudioNodeKernels, GeluIsTheExactOne) {
  std::unique_ptr<ggml_backend, BackendFree> backend(ggml_backend_cpu_init());
  ggml_backend_cpu_set_n_threads(backend.get(), 3);
  AllocatorPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  std::vector<float> x;
  for (float v = -12.0f; v <= 12.0f; v += 0.0137f) x.push_back(v);
  for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 40.0f, -40.0f, 3e38f, -3e38f, 0.5f}) x.push_back(v);
  ASSERT_NE(x.size() % 8, 0u);
  Graph graph(8);
  ggml_tensor* y = exact_gelu(graph.context(), graph.input_f32(x, static_cast<int64_t>(x.size())));
  graph.output(y);
  graph.compute(backend.get(), allocator.get());
  const std::vector<float> got = tensor_floats(y);
  ASSERT_EQ(got.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i];
    const double want = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    EXPECT_NEAR(got[i], want, 2e-6 * std::abs(want) + 1e-7 * std::abs(v) + 1e-37) << "x " << v;
  }
}

SPEECH_EACH_INSTRUCTION_SET(AudioNodeKernels);

}  // namespace
}  // namespace speech
