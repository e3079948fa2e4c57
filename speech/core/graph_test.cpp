/*
 * Checks the speech graph wrapper against reference values from NumPy, hand-worked numbers and
 * expected error texts. GraphTest gives each of its tests a fresh two-thread CPU backend and a
 * graph allocator; a test then builds a Graph, marks its results with output(), and calls
 * compute(), which must come before run() because run() is given no allocator. The remaining tests
 * need no fixture: one feeds guarded_compute() callbacks that throw or return a status, the other
 * overfills small graphs.
 */
#include "speech/core/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ggml-cpu.h"
#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

using ::testing::HasSubstr;
using fixtures::BackendFree;
using fixtures::TempDir;
using fixtures::read_floats;
using fixtures::write_floats;

// ggml's handles are plain pointers to structs, so unique_ptr can own them once a deleter names
// the right free function; the three deleters below follow the same pattern.
struct AllocatorFree {
  void operator()(ggml_gallocr_t a) const { ggml_gallocr_free(a); }
};
struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer_t b) const { ggml_backend_buffer_free(b); }
};
struct SchedulerFree {
  void operator()(ggml_backend_sched_t s) const { ggml_backend_sched_free(s); }
};

// A fixed seed gives the same values on every run with the same standard library. Each input below
// takes a seed of its own, so no two of them hold equal data.
std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = uniform(random);
  return v;
}

// Runs a NumPy script in the folder; it reads and writes raw float32 files there.
void run_numpy(const TempDir& dir, const std::string& code) {
  const std::string script = dir.file("reference.py");
  // The stream is a temporary that closes at the end of this statement, so the whole script is on
  // disk before Python starts. The chdir line lets the script name its data files without a
  // folder.
  std::ofstream(script) << "import numpy as np, os\nos.chdir(" << '"' << dir.path().string() << '"' << ")\n"
                        << code;
  // The script path is quoted for the shell, and Python's error output joins the standard output
  // so that a traceback shows up in the test log.
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + script + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Unequal sizes end the comparison before any indexing, and the first value out of bounds ends it
// too, so a wrong result reports one index instead of thousands. A tolerance of 0 asks for equal
// values.
void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
  }
}

// Weights live in their own context and buffer, as a model file's do.
struct Weights {
  // Members are destroyed in reverse order, so the buffer goes before the context that holds the
  // tensors placed in it.
  std::unique_ptr<ggml_context, ContextFree> context;
  std::unique_ptr<ggml_backend_buffer, BufferFree> buffer;
};

class GraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.reset(ggml_backend_cpu_init());
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test meets a null
    // backend.
    ASSERT_NE(backend_, nullptr);
    ggml_backend_cpu_set_n_threads(backend_.get(), 2);
    allocator_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.get())));
  }
  // Declared ahead of the allocator so that it is destroyed after it.
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  std::unique_ptr<ggml_gallocr, AllocatorFree> allocator_;
};

// Builds one small graph, compares four results with NumPy, then gives the placed graph new data
// and compares again. The second round would show an input, mask or row list left over from the
// first.
TEST_F(GraphTest, ComputesWhatNumPyComputesAndRunsAgainWithNewInputs) {
  TempDir dir;
  constexpr int64_t in = 64, out = 48, cols = 5, vocab = 10, rows = 3;
  const std::vector<float> w16 = random_floats(in * out, 1), w32 = random_floats(out * out, 2),
                           table = random_floats(in * vocab, 3);
  write_floats(dir.file("w16"), w16);
  write_floats(dir.file("w32"), w32);
  write_floats(dir.file("table"), table);

  Weights weights;
  // There is room for eight tensor descriptions, of which four are used. The context allocates no
  // data itself; ggml_backend_alloc_ctx_tensors() below gives all four tensors their memory in one
  // buffer.
  weights.context.reset(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
  ggml_tensor* w16_t = ggml_new_tensor_2d(weights.context.get(), GGML_TYPE_F16, in, out);
  ggml_tensor* w32_t = ggml_new_tensor_2d(weights.context.get(), GGML_TYPE_F32, out, out);
  ggml_tensor* table_t = ggml_new_tensor_2d(weights.context.get(), GGML_TYPE_F32, in, vocab);
  // The allocator may reuse the memory of an intermediate such as hidden once it has been read.
  // This tensor lies outside the graph, so the copy stored in it can still be read after the
  // computation.
  ggml_tensor* cache = ggml_new_tensor_2d(weights.context.get(), GGML_TYPE_F32, out, cols);
  weights.buffer.reset(ggml_backend_alloc_ctx_tensors(weights.context.get(), backend_.get()));
  // The F16 weights are rounded here from the same floats that went to the file, and the script
  // rounds them with astype(np.float16), so both sides multiply by half-precision values.
  std::vector<ggml_fp16_t> halves(w16.size());
  ggml_fp32_to_fp16_row(w16.data(), halves.data(), static_cast<int64_t>(w16.size()));
  ggml_backend_tensor_set(w16_t, halves.data(), 0, ggml_nbytes(w16_t));
  ggml_backend_tensor_set(w32_t, w32.data(), 0, ggml_nbytes(w32_t));
  ggml_backend_tensor_set(table_t, table.data(), 0, ggml_nbytes(table_t));

  // logits = w32 · (w16 · x + bias), masked softmax over them; embeddings = table rows by ids.
  std::vector<float> x = random_floats(in * cols, 4), bias = random_floats(out, 5);
  std::vector<float> mask(out * cols, 0.0f);
  // One entry per column is masked: with 48 rows, columns 0 to 4 lose rows 0, 7, 14, 21 and 28.
  // The rest of each column stays finite, so the softmax has something to normalise.
  for (int64_t c = 0; c < cols; ++c) mask[c * out + (c * 7) % out] = -INFINITY;
  std::vector<int32_t> ids = {4, 0, 9};

  Graph graph(decoder_graph_nodes);
  ggml_context* ctx = graph.context();
  ggml_tensor* x_t = graph.input_f32(x, in, cols);
  ggml_tensor* bias_t = graph.input_f32(bias, out);
  ggml_tensor* mask_t = graph.input_f16(mask, out, cols);
  ggml_tensor* ids_t = graph.input_i32(ids, rows);
  ggml_tensor* hidden = ggml_add(ctx, graph.mul_mat(w16_t, x_t), bias_t);
  ggml_tensor* logits = graph.mul_mat(w32_t, hidden);
  ggml_tensor* probs = ggml_soft_max_ext(ctx, logits, mask_t, 1.0f, 0.0f);
  ggml_tensor* rows_t = ggml_get_rows(ctx, table_t, ids_t);
  graph.expand(hidden);
  graph.store(hidden, cache);
  graph.output(logits);
  graph.output(probs);
  graph.output(rows_t);
  ASSERT_EQ(graph.inputs().size(), 4u);

  // ggml puts the fastest axis first and NumPy last, so a 64 x 48 tensor is read as reshape(48,
  // 64), and ggml's mul_mat(w, x) becomes x @ w.T.
  const std::string reference = R"(
w16 = np.fromfile("w16", np.float32).reshape(48, 64).astype(np.float16).astype(np.float32)
w32 = np.fromfile("w32", np.float32).reshape(48, 48)
table = np.fromfile("table", np.float32).reshape(10, 64)
x = np.fromfile("x", np.float32).reshape(5, 64)
bias = np.fromfile("bias", np.float32)
mask = np.fromfile("mask", np.float32).reshape(5, 48)
ids = np.fromfile("ids", np.int32)
hidden = x @ w16.T + bias
logits = hidden @ w32.T
z = logits + mask
p = np.exp(z - z.max(axis=1, keepdims=True))
p /= p.sum(axis=1, keepdims=True)
hidden.astype(np.float32).tofile("hidden.out")
logits.astype(np.float32).tofile("logits.out")
p.astype(np.float32).tofile("probs.out")
table[ids].astype(np.float32).tofile("rows.out")
)";
  // Everything is captured by reference, so a second call writes the data as it stands by then.
  // The argument must be the factor the mask was filled with, since it finds the entries whose
  // probability has to be exactly 0.
  auto check = [&](int64_t masked) {
    write_floats(dir.file("x"), x);
    write_floats(dir.file("bias"), bias);
    write_floats(dir.file("mask"), mask);
    std::ofstream(dir.file("ids"), std::ios::binary)
        .write(reinterpret_cast<const char*>(ids.data()), static_cast<std::streamsize>(ids.size() * 4));
    run_numpy(dir, reference);
    // The CPU rounds x to F16 for the F16 product, hence the looser bound there.
    expect_near_all(tensor_floats(cache), read_floats(dir.file("hidden.out")), 2e-2f);
    expect_near_all(tensor_floats(logits), read_floats(dir.file("logits.out")), 1e-1f);
    const std::vector<float> p = tensor_floats(probs);
    expect_near_all(p, read_floats(dir.file("probs.out")), 1e-2f);
    for (int64_t c = 0; c < cols; ++c) EXPECT_EQ(p[c * out + (c * masked) % out], 0.0f) << "masked out";
    expect_near_all(tensor_floats(rows_t), read_floats(dir.file("rows.out")), 0.0f);
  };

  // The first computation also places the graph in memory; the later run() works on that
  // placement.
  graph.compute(backend_.get(), allocator_.get());
  check(7);

  x = random_floats(in * cols, 6);
  bias = random_floats(out, 7);
  std::fill(mask.begin(), mask.end(), 0.0f);
  // Rows 0, 3, 6, 9 and 12 are masked this time, so a mask left from the first round would put the
  // zeros in the wrong places in every column but the first.
  for (int64_t c = 0; c < cols; ++c) mask[c * out + (c * 3) % out] = -INFINITY;
  // A repeated id must give the same table row twice.
  ids = {1, 1, 8};
  graph.set_input_f32(x_t, x);
  graph.set_input_f32(bias_t, bias);
  graph.set_input_f32(mask_t, mask);
  graph.set_input_i32(ids_t, ids);
  graph.run(backend_.get());
  check(3);
  // The vector starts with the wrong length and must come back holding 64 * 3 = 192 values.
  std::vector<float> reused(3, 9.0f);
  read_tensor_floats(rows_t, reused);
  EXPECT_EQ(reused.size(), static_cast<size_t>(in * rows));
}

TEST_F(GraphTest, RefusesInputDataThatDoesNotFit) {
  Graph graph(64);
  const std::vector<int32_t> three = {1, 2, 3};
  const std::vector<float> four = {1, 2, 3, 4};

  // EXPECT_THROW checks the type alone, so the inner try compares the text and throws the
  // exception on. Three values are offered for a shape of four.
  EXPECT_THROW(
      {
        try {
          graph.input_i32(three, 4);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "an input's data does not fit its shape");
          throw;
        }
      },
      std::runtime_error);
  // Four values cannot fill 2 x 3 = 6 places.
  EXPECT_THROW(graph.input_f32(four, 2, 3), std::runtime_error);
  EXPECT_TRUE(graph.inputs().empty()) << "a refused input is not registered";

  ggml_tensor* floats = graph.input_f32(four, 4);
  ggml_tensor* ints = graph.input_i32(std::vector<int32_t>{1, 2, 3, 4}, 4);
  // Made straight from the context and not through an input method, so the graph does not know it
  // as an input although its type and length would suit.
  ggml_tensor* other = ggml_new_tensor_1d(graph.context(), GGML_TYPE_F32, 4);

  struct Case {
    const char* what;
    std::function<void()> call;
    bool logic;
    const char* message;
  };
  // The flag tells which exception family is due: true for a std::logic_error, where the caller
  // picked a wrong tensor or type, false for a std::runtime_error, where the data does not fit.
  // The first case has the right length of four, so only the type can refuse it.
  const Case cases[] = {
      {"i32 data for an F32 input of that length", [&] { graph.set_input_i32(floats, std::vector<int32_t>(4)); },
       false, "an input's data does not fit its shape"},
      {"i32 data of another length", [&] { graph.set_input_i32(ints, three); }, false,
       "an input's data does not fit its shape"},
      {"floats of another length", [&] { graph.set_input_f32(floats, std::vector<float>(5)); }, false,
       "an input's data does not fit its shape"},
      {"floats for an I32 input", [&] { graph.set_input_f32(ints, four); }, true,
       "float data was given to an input of another type"},
      {"floats for no input", [&] { graph.set_input_f32(other, four); }, true,
       "a tensor that is no input of a graph was given data"},
      {"i32 data for no input", [&] { graph.set_input_i32(other, three); }, true,
       "a tensor that is no input of a graph was given data"},
  };
  // Neither exception family derives from the other, so the handler that catches also shows which
  // one was thrown.
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(c.logic) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.logic) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST_F(GraphTest, F16InputsKeepInfinityAndResultsMustBeF32) {
  Graph graph(16);
  // 65504 is the largest finite F16 value, so it and the infinity are the ends of the range, and
  // 0.5 is exact in both types.
  const std::vector<float> values = {-INFINITY, 0.5f, 65504.0f};
  ggml_tensor* half = graph.input_f16(values, 3);
  uint16_t bits[3];
  std::memcpy(bits, graph.inputs().back().data.data(), sizeof bits);
  // Sign bit set, all five exponent bits set and an empty fraction: 0xFC00 is minus infinity and
  // no NaN.
  EXPECT_EQ(bits[0], 0xFC00) << "F16 -infinity";
  EXPECT_EQ(ggml_fp16_to_fp32(bits[1]), 0.5f);
  EXPECT_EQ(ggml_fp16_to_fp32(bits[2]), 65504.0f);

  graph.output(ggml_cast(graph.context(), half, GGML_TYPE_F32));
  ggml_tensor* halved = ggml_cast(graph.context(), graph.input_f32(values, 3), GGML_TYPE_F16);
  graph.output(halved);
  graph.compute(backend_.get(), allocator_.get());
  // The cast to F32 was the first operation added to the graph, and inputs are not counted as
  // nodes, so it is node 0.
  EXPECT_EQ(tensor_floats(ggml_graph_node(graph.graph(), 0))[0], -INFINITY);
  EXPECT_THAT([&] { tensor_floats(halved); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("a result is not float32")));
}

// Model code may call ggml_mul_mat itself and may make an input that no operation reads.
TEST_F(GraphTest, ProductsRunAtF32AndUnusedInputsAreSkipped) {
  Graph graph(16);
  const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, 0, 1};
  // The rows of a are (1, 2), (3, 4), (5, 6) and those of b are (1, 0), (0, 1). Each row of b is
  // dotted with every row of a, which gives 1, 3, 5 and then 2, 4, 6.
  ggml_tensor* product = ggml_mul_mat(graph.context(), graph.input_f32(a, 2, 3), graph.input_f32(b, 2, 2));
  graph.input_f32(std::vector<float>{7}, 1);
  graph.output(product);
  graph.compute(backend_.get(), allocator_.get());
  // The product came from plain ggml_mul_mat(), so the F32 precision must have been set on it by
  // the time the graph was computed.
  EXPECT_EQ(product->op_params[0], GGML_PREC_F32);
  EXPECT_EQ(tensor_floats(product), (std::vector<float>{1, 3, 5, 2, 4, 6}));
  // A second run must also get past the input that no operation reads, and give the same product.
  graph.run(backend_.get());
  EXPECT_EQ(tensor_floats(product), (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

// An error category that reports itself as Vulkan's.
class VulkanCategory : public std::error_category {
 public:
  // This name is what makes the exceptions below look like Vulkan's; the codes -1 and -2 then
  // count as lack of memory.
  const char* name() const noexcept override { return "vk::Result"; }
  std::string message(int code) const override { return "vk error " + std::to_string(code); }
};
const VulkanCategory vulkan_category;

TEST(GuardedCompute, TranslatesFailures) {
  struct Case {
    const char* what;
    std::function<ggml_status()> compute;
    ErrorCode code;
    std::string message;
  };
  const std::system_error host_oom(-1, vulkan_category, "vk::Queue::submit");
  const std::system_error device_oom(-2, vulkan_category, "vk::Device::allocateMemory");
  const std::system_error lost(-4, vulkan_category, "vk::Queue::submit");
  // Same exception type under another category: it must end as a device error, whatever its
  // number.
  const std::system_error other(EIO, std::generic_category(), "read");
  // Expected texts are put together from what(), because the standard library decides how a
  // system_error joins its prefix and message. Failures reported as a status have no such tail.
  const Case cases[] = {
      {"host memory", [&]() -> ggml_status { throw host_oom; }, ErrorCode::out_of_memory,
       std::string("the memory of Vulkan0 ran out while it computed a graph: ") + host_oom.what()},
      {"device memory", [&]() -> ggml_status { throw device_oom; }, ErrorCode::out_of_memory,
       std::string("the memory of Vulkan0 ran out while it computed a graph: ") + device_oom.what()},
      {"device lost", [&]() -> ggml_status { throw lost; }, ErrorCode::device,
       std::string("the device Vulkan0 failed to compute a graph: ") + lost.what()},
      {"another category", [&]() -> ggml_status { throw other; }, ErrorCode::device,
       std::string("the device Vulkan0 failed to compute a graph: ") + other.what()},
      {"allocation status", [] { return GGML_STATUS_ALLOC_FAILED; }, ErrorCode::out_of_memory,
       "the memory of Vulkan0 ran out while it computed a graph"},
      {"failed status", [] { return GGML_STATUS_FAILED; }, ErrorCode::device,
       "the device Vulkan0 failed to compute a graph"},
      {"aborted status", [] { return GGML_STATUS_ABORTED; }, ErrorCode::device,
       "the device Vulkan0 failed to compute a graph"},
  };
  for (const Case& c : cases) {
    try {
      guarded_compute("Vulkan0", c.compute);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.what;
      EXPECT_EQ(e.message(), c.message) << c.what;
      EXPECT_EQ(e.parameter(), "") << c.what;
    }
  }
  EXPECT_NO_THROW(guarded_compute("CPU", [] { return GGML_STATUS_SUCCESS; }));
  // An exception that is no system_error must come through with its type and text unchanged.
  EXPECT_THAT([] { guarded_compute("CPU", []() -> ggml_status { throw std::out_of_range("mine"); }); },
              ::testing::ThrowsMessage<std::out_of_range>(::testing::StrEq("mine")));
}

TEST_F(GraphTest, SplitGraphComputesOnTheScheduler) {
  ggml_backend_t backends[] = {backend_.get()};
  // One backend with its default buffer type is enough to drive the scheduler's path; 64 is the
  // graph size it makes room for.
  std::unique_ptr<ggml_backend_sched, SchedulerFree> scheduler(
      ggml_backend_sched_new(backends, nullptr, 1, 64, false, true));
  // The scheduler outlives both graphs, so the second round checks that it takes a new graph after
  // the first is gone. The sums 11, 22, 33, 44 are scaled by 1 and then by 2, so stale results
  // would differ.
  for (int round = 0; round < 2; ++round) {
    Graph graph(64);
    const std::vector<float> a = {1, 2, 3, 4}, b = {10, 20, 30, 40};
    ggml_tensor* sum = ggml_add(graph.context(), graph.input_f32(a, 2, 2), graph.input_f32(b, 2, 2));
    graph.output(ggml_scale(graph.context(), sum, static_cast<float>(round + 1)));
    compute_split_graph(graph, scheduler.get());
    const float k = static_cast<float>(round + 1);
    EXPECT_EQ(tensor_floats(ggml_graph_node(graph.graph(), -1)),
              (std::vector<float>{11 * k, 22 * k, 33 * k, 44 * k}));
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(GraphTest, GraphsTooLargeForTheDeviceAreRefused) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer aborts on an allocation this large";
  {
    Graph graph(64);
    // 2^46 floats: no host has the memory.
    ggml_tensor* x = graph.input_f32_2d(1, 1);
    // Repeating one value to 2^23 x 2^23 needs 2^46 * 4 bytes = 256 TiB. Placing the graph has to
    // fail before any value is read, so x is given no data.
    ggml_tensor* big = ggml_repeat(graph.context(), x, ggml_new_tensor_2d(graph.context(), GGML_TYPE_F32,
                                                                          int64_t{1} << 23, int64_t{1} << 23));
    graph.output(ggml_sum(graph.context(), big));
    try {
      graph.compute(backend_.get(), allocator_.get());
      ADD_FAILURE() << "placed";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::out_of_memory);
      EXPECT_EQ(e.message(), "cannot allocate the memory of a graph on the device");
    }
  }
  // The scheduler's refusal is not tried here: ggml's scheduler goes on with a graph its
  // allocator failed to place and crashes (ggml 0.22).
}

}  // namespace
}  // namespace speech

namespace speech {
namespace {

// A graph that outgrows its room is a failed call with a message, never the end of the process.
TEST(GraphRoom, AFullGraphFailsTheCallInsteadOfTheProcess) {
  {
    Graph graph(2);
    ggml_context* ctx = graph.context();
    const std::vector<float> one{1.0f};
    ggml_tensor* x = graph.input_f32(one, 1);
    // Four additions and the input make five tensors. Building them succeeds; the refusal is
    // expected from output(), which has to fit them into the graph.
    for (int i = 0; i < 4; ++i) x = ggml_add(ctx, x, x);
    try {
      graph.output(x);
      ADD_FAILURE() << "a graph of 5 nodes fit a room of 2";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr("the compute library failed"));
    }
  }
  Graph graph(1);
  try {
    // Here the context itself runs out of room while tensors are created, before any of them
    // reaches the graph.
    for (int i = 0; i < 1000; ++i) ggml_new_tensor_1d(graph.context(), GGML_TYPE_F32, 1);
    ADD_FAILURE() << "a thousand tensors fit a graph of one node";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("the compute library failed"));
  }
  // Every tensor a full graph can hold fits.
  Graph full(64);
  const std::vector<float> one{1.0f};
  ggml_tensor* x = full.input_f32(one, 1);
  // Each step adds one operation and one fresh input: 63 operations and 64 inputs in the end, so
  // both counts stay within the room of 64.
  for (int i = 0; i < 63; ++i) x = ggml_add(full.context(), x, full.input_f32(one, 1));
  EXPECT_NO_THROW(full.output(x));
}

}  // namespace
}  // namespace speech
