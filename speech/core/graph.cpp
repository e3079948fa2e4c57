#include "speech/core/graph.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ggml-cpu.h"
#include "speech/core/error.h"
#include "speech/core/thread_governor.h"

namespace speech {

double graph_work(ggml_cgraph* graph) {
  double work = 0;
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    const auto elements = static_cast<double>(ggml_nelements(node));
    switch (node->op) {
      case GGML_OP_NONE:
      case GGML_OP_RESHAPE:
      case GGML_OP_VIEW:
      case GGML_OP_PERMUTE:
      case GGML_OP_TRANSPOSE:
        break;
      case GGML_OP_MUL_MAT:
      case GGML_OP_MUL_MAT_ID:
      case GGML_OP_OUT_PROD:
        // A multiply and an add for each element of a row of the first operand, for each result.
        work += 2.0 * static_cast<double>(node->src[0]->ne[0]) * elements;
        break;
      case GGML_OP_FLASH_ATTN_EXT:
        // Scores and the weighted sum of the values over every key, for each result element.
        work += 4.0 * static_cast<double>(node->src[1]->ne[1]) * elements;
        break;
      default:
        // Element-wise and reducing nodes: the larger of what they read and what they write.
        work += std::max(elements, node->src[0] != nullptr ? static_cast<double>(ggml_nelements(node->src[0])) : 0.0);
        break;
    }
  }
  return work;
}

bool is_small_graph(ggml_cgraph* graph) { return graph_work(graph) < small_graph_work; }

namespace {

constexpr const char* kDoesNotFit = "an input's data does not fit its shape";

// Every matrix product runs at F32, also those that model code made with ggml_mul_mat itself.
void products_at_f32(ggml_cgraph* graph) {
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->op == GGML_OP_MUL_MAT) ggml_mul_mat_set_prec(node, GGML_PREC_F32);
  }
}

// A graph this small computes on the calling thread alone: waking a pool's workers and meeting
// them after every node costs more than their share of the work saves (Silero VAD's window of
// 32 ms ran four times slower on four threads than on one).
void compute_on_one_thread(ggml_backend_t backend, ggml_cgraph* graph) {
  thread_local std::vector<uint8_t> work;
  // No pool: ggml computes a one-thread plan on the caller without starting any thread.
  ggml_cplan plan = ggml_graph_plan(graph, 1, nullptr);
  if (work.size() < plan.work_size) work.resize(plan.work_size);
  plan.work_data = work.data();
  guarded_compute(ggml_backend_name(backend), [&] { return ggml_graph_compute(graph, &plan); });
}

void compute_on(ggml_backend_t backend, ggml_cgraph* graph) {
  before_compute(backend);
  if (ggml_backend_is_cpu(backend) && is_small_graph(graph)) {
    compute_on_one_thread(backend, graph);
    return;
  }
  guarded_compute(ggml_backend_name(backend), [&] { return ggml_backend_graph_compute(backend, graph); });
}

// A ggml assertion is a failure of one call, not of the process: it becomes an exception that
// the engine's interface turns into a status with the message.
[[noreturn]] void throw_ggml_failure(const char* message) {
  std::string text = message == nullptr ? "" : message;
  // "path/file.c:123: what" keeps only what failed.
  const size_t colon = text.find(": ");
  if (colon != std::string::npos && text.rfind(".c", colon) != std::string::npos) text.erase(0, colon + 2);
  throw std::runtime_error("the compute library failed: " + text);
}

const bool ggml_failures_throw = [] {
  ggml_set_abort_callback(&throw_ggml_failure);
  return true;
}();

}  // namespace

Graph::Graph(int32_t node_capacity) {
  (void)ggml_failures_throw;
  const size_t capacity = static_cast<size_t>(std::max<int32_t>(node_capacity, 1));
  ggml_init_params params{};
  // Every tensor a graph holds is one of its nodes or leaves, each bounded by the capacity; the
  // margin covers views and inputs built but never reached.
  params.mem_size = ggml_tensor_overhead() * (2 * capacity + 64) + ggml_graph_overhead_custom(capacity, false);
  params.mem_buffer = nullptr;
  params.no_alloc = true;
  context_ = ggml_init(params);
  if (context_ == nullptr) throw Error(ErrorCode::out_of_memory, "cannot create a ggml context");
  graph_ = ggml_new_graph_custom(context_, capacity, false);
}

Graph::~Graph() {
  if (context_ != nullptr) ggml_free(context_);
}

ggml_tensor* Graph::add_input(ggml_tensor* tensor) {
  ggml_set_input(tensor);
  inputs_.push_back({tensor, std::vector<uint8_t>(ggml_nbytes(tensor), 0)});
  return tensor;
}

GraphInput& Graph::input_of(ggml_tensor* tensor) {
  auto it = std::find_if(inputs_.begin(), inputs_.end(),
                         [&](const GraphInput& input) { return input.tensor == tensor; });
  if (it == inputs_.end()) throw std::logic_error("a tensor that is no input of a graph was given data");
  return *it;
}

ggml_tensor* Graph::input_f32(std::span<const float> data, int64_t ne0, int64_t ne1, int64_t ne2,
                              int64_t ne3) {
  if (static_cast<int64_t>(data.size()) != ne0 * ne1 * ne2 * ne3) throw std::runtime_error(kDoesNotFit);
  ggml_tensor* tensor = add_input(ggml_new_tensor_4d(context_, GGML_TYPE_F32, ne0, ne1, ne2, ne3));
  std::memcpy(inputs_.back().data.data(), data.data(), data.size_bytes());
  return tensor;
}

ggml_tensor* Graph::input_f32_2d(int64_t ne0, int64_t ne1) {
  return add_input(ggml_new_tensor_2d(context_, GGML_TYPE_F32, ne0, ne1));
}

ggml_tensor* Graph::input_f16(std::span<const float> data, int64_t ne0, int64_t ne1, int64_t ne2,
                              int64_t ne3) {
  ggml_tensor* tensor = add_input(ggml_new_tensor_4d(context_, GGML_TYPE_F16, ne0, ne1, ne2, ne3));
  set_input_f32(tensor, data);
  return tensor;
}

ggml_tensor* Graph::input_i32(std::span<const int32_t> data, int64_t n) {
  if (static_cast<int64_t>(data.size()) != n) throw std::runtime_error(kDoesNotFit);
  ggml_tensor* tensor = add_input(ggml_new_tensor_1d(context_, GGML_TYPE_I32, n));
  std::memcpy(inputs_.back().data.data(), data.data(), data.size_bytes());
  return tensor;
}

void Graph::set_input_f32(ggml_tensor* tensor, std::span<const float> data) {
  GraphInput& input = input_of(tensor);
  if (static_cast<int64_t>(data.size()) != ggml_nelements(tensor)) throw std::runtime_error(kDoesNotFit);
  if (tensor->type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(data.data(), reinterpret_cast<ggml_fp16_t*>(input.data.data()),
                          static_cast<int64_t>(data.size()));
  } else if (tensor->type == GGML_TYPE_F32) {
    std::memcpy(input.data.data(), data.data(), data.size_bytes());
  } else {
    throw std::logic_error("float data was given to an input of another type");
  }
}

void Graph::set_input_i32(ggml_tensor* tensor, std::span<const int32_t> data) {
  GraphInput& input = input_of(tensor);
  if (tensor->type != GGML_TYPE_I32 || static_cast<int64_t>(data.size()) != ggml_nelements(tensor)) {
    throw std::runtime_error(kDoesNotFit);
  }
  std::memcpy(input.data.data(), data.data(), data.size_bytes());
}

ggml_tensor* Graph::mul_mat(ggml_tensor* a, ggml_tensor* b) {
  ggml_tensor* product = ggml_mul_mat(context_, a, b);
  ggml_mul_mat_set_prec(product, GGML_PREC_F32);
  return product;
}

void Graph::output(ggml_tensor* tensor) {
  ggml_set_output(tensor);
  ggml_build_forward_expand(graph_, tensor);
}

void Graph::expand(ggml_tensor* tensor) { ggml_build_forward_expand(graph_, tensor); }

void Graph::store(ggml_tensor* source, ggml_tensor* destination) {
  ggml_build_forward_expand(graph_, ggml_cpy(context_, source, destination));
}

void Graph::upload_inputs() const {
  for (const GraphInput& input : inputs_) {
    // An input that no operation reads was given no memory; ggml would abort on it.
    if (input.tensor->buffer == nullptr) continue;
    ggml_backend_tensor_set(input.tensor, input.data.data(), 0, input.data.size());
  }
}

void Graph::compute(ggml_backend_t backend, ggml_gallocr_t allocator) {
  products_at_f32(graph_);
  if (!ggml_gallocr_alloc_graph(allocator, graph_)) {
    throw Error(ErrorCode::out_of_memory, "cannot allocate the memory of a graph on the device");
  }
  run(backend);
}

void Graph::run(ggml_backend_t backend) {
  upload_inputs();
  compute_on(backend, graph_);
}

void compute_split_graph(Graph& graph, ggml_backend_sched_t scheduler) {
  std::string names;
  for (int i = 0; i < ggml_backend_sched_get_n_backends(scheduler); ++i) {
    if (i > 0) names += " and ";
    names += ggml_backend_name(ggml_backend_sched_get_backend(scheduler, i));
  }
  products_at_f32(graph.graph());
  ggml_backend_sched_reset(scheduler);
  if (!ggml_backend_sched_alloc_graph(scheduler, graph.graph())) {
    throw Error(ErrorCode::out_of_memory, "cannot allocate the memory of a graph on " + names);
  }
  graph.upload_inputs();
  for (int i = 0; i < ggml_backend_sched_get_n_backends(scheduler); ++i) {
    before_compute(ggml_backend_sched_get_backend(scheduler, i));
  }
  guarded_compute(names, [&] { return ggml_backend_sched_graph_compute(scheduler, graph.graph()); });
}

void run_on_backend(ggml_backend_t backend, ggml_cgraph* graph) {
  products_at_f32(graph);
  compute_on(backend, graph);
}

void guarded_compute(std::string_view device_name, const std::function<ggml_status()>& compute) {
  const std::string name(device_name);
  ggml_status status;
  try {
    status = compute();
  } catch (const std::system_error& error) {
    // Vulkan's own exceptions carry a vk::Result; its two out-of-memory results are -1 (host)
    // and -2 (device).
    const int code = error.code().value();
    if (std::string_view(error.code().category().name()) == "vk::Result" && (code == -1 || code == -2)) {
      throw Error(ErrorCode::out_of_memory,
                  "the memory of " + name + " ran out while it computed a graph: " + error.what());
    }
    throw Error(ErrorCode::device, "the device " + name + " failed to compute a graph: " + error.what());
  }
  if (status == GGML_STATUS_ALLOC_FAILED) {
    throw Error(ErrorCode::out_of_memory, "the memory of " + name + " ran out while it computed a graph");
  }
  if (status != GGML_STATUS_SUCCESS) {
    throw Error(ErrorCode::device, "the device " + name + " failed to compute a graph");
  }
}

void read_tensor_floats(const ggml_tensor* tensor, std::vector<float>& values) {
  if (tensor->type != GGML_TYPE_F32) throw std::runtime_error("a result is not float32");
  values.resize(static_cast<size_t>(ggml_nelements(tensor)));
  ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
}

std::vector<float> tensor_floats(const ggml_tensor* tensor) {
  std::vector<float> values;
  read_tensor_floats(tensor, values);
  return values;
}

}  // namespace speech
