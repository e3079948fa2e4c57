// One ggml compute graph with its inputs: built in a metadata-only context, placed by a
// graph allocator or a backend scheduler, computed with device failures turned into Errors.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace speech {

// Node budgets of the engine's graphs.
inline constexpr int32_t encoder_graph_nodes = 32768;   // FastConformer encoder, Silero VAD
inline constexpr int32_t decoder_graph_nodes = 8192;    // decoder graphs, Qwen3-ASR encoder windows
inline constexpr int32_t beam_step_graph_nodes = 2048;
inline constexpr int32_t transducer_step_graph_nodes = 512;
inline constexpr int32_t joint_rescoring_graph_nodes = 64;
inline constexpr int32_t embedding_graph_nodes = 8;

// An input tensor and its host data: exactly the tensor's bytes, uploaded before each compute.
struct GraphInput {
  ggml_tensor* tensor;
  std::vector<uint8_t> data;
};

class Graph {
 public:
  explicit Graph(int32_t node_capacity);
  ~Graph();
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // Operations are built directly in this context; weights are only referenced.
  ggml_context* context() const noexcept { return context_; }
  ggml_cgraph* graph() const noexcept { return graph_; }
  const std::vector<GraphInput>& inputs() const noexcept { return inputs_; }

  ggml_tensor* input_f32(std::span<const float> data, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                         int64_t ne3 = 1);
  // All zeros until set_input_f32 gives it values.
  ggml_tensor* input_f32_2d(int64_t ne0, int64_t ne1);
  // Stored as F16; -infinity stays -infinity, which masks rely on.
  ggml_tensor* input_f16(std::span<const float> data, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                         int64_t ne3 = 1);
  ggml_tensor* input_i32(std::span<const int32_t> data, int64_t n);

  // New values for an input, taken up by the next compute or run.
  void set_input_f32(ggml_tensor* tensor, std::span<const float> data);
  void set_input_i32(ggml_tensor* tensor, std::span<const int32_t> data);

  // A matrix product computed at F32 precision whatever the weights' type.
  ggml_tensor* mul_mat(ggml_tensor* a, ggml_tensor* b);
  void output(ggml_tensor* tensor);
  // Computes the tensor without marking it as an output (for ordering, such as before a store).
  void expand(ggml_tensor* tensor);
  // Copies source into destination (a persistent tensor such as a cache) as part of the graph.
  void store(ggml_tensor* source, ggml_tensor* destination);

  // Places the graph with the allocator, uploads the inputs and computes it, every matrix
  // product at F32.
  void compute(ggml_backend_t backend, ggml_gallocr_t allocator);
  // Uploads the inputs and computes again; only for a graph that `compute` placed with an
  // allocator that has placed no other graph since.
  void run(ggml_backend_t backend);
  void upload_inputs() const;

 private:
  ggml_tensor* add_input(ggml_tensor* tensor);
  GraphInput& input_of(ggml_tensor* tensor);

  ggml_context* context_ = nullptr;
  ggml_cgraph* graph_ = nullptr;
  std::vector<GraphInput> inputs_;
};

// The work of a graph's nodes in floating-point operations, roughly: two for each multiply-add
// of a matrix product or an attention, one for each element another node reads or writes.
double graph_work(ggml_cgraph* graph);
// Below this much work a graph on the CPU computes on the calling thread alone, whatever the
// backend's thread count: a pool's workers cost more to wake and to meet after each node than
// their share of so little work saves (about 200 microseconds on one thread). Silero VAD's
// window of 32 ms is 0.84 million; its batches of windows, and every decoder step, are far above.
inline constexpr double small_graph_work = 4.0e6;
bool is_small_graph(ggml_cgraph* graph);

// Computes a graph spread over the scheduler's devices.
void compute_split_graph(Graph& graph, ggml_backend_sched_t scheduler);
// Computes a graph that has no inputs to upload.
void run_on_backend(ggml_backend_t backend, ggml_cgraph* graph);
// Runs a compute operation and turns its failures into Errors that name the device.
void guarded_compute(std::string_view device_name, const std::function<ggml_status()>& compute);

// All elements of an F32 result, read from the device.
std::vector<float> tensor_floats(const ggml_tensor* tensor);
// The same into the caller's list, resized to the element count.
void read_tensor_floats(const ggml_tensor* tensor, std::vector<float>& values);

}  // namespace speech
