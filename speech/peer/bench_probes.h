// Probes for the engine benchmarks: a placed graph's nodes timed one at a time and printed
// summed by operation (matrix products by weight type and shape), and the process's minor page
// faults (first touches of memory, such as a graph buffer's on its first use).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph.h"

namespace speech::bench {

inline double minor_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

inline std::string node_kind(const ggml_tensor* node) {
  std::string kind = ggml_op_desc(node);
  if (node->op == GGML_OP_MUL_MAT || node->op == GGML_OP_FLASH_ATTN_EXT) {
    const ggml_tensor* a = node->src[0];
    const ggml_tensor* b = node->src[1];
    kind += std::string(" ") + ggml_type_name(a->type) + " " + std::to_string(a->ne[0]) + "x" + std::to_string(a->ne[1]) +
            "x" + std::to_string(a->ne[2]) + " by " + std::to_string(b->ne[1]) + "x" + std::to_string(b->ne[2]);
  } else if (node->op == GGML_OP_CUSTOM) {
    // The engine's own nodes apart by what they read and make.
    const ggml_tensor* a = node->src[0];
    kind += std::string(" ") + ggml_type_name(node->type) + " " + std::to_string(node->ne[0]) + "x" +
            std::to_string(node->ne[1]) + " from " + std::to_string(a->ne[0]) + "x" + std::to_string(a->ne[1]);
    if (node->src[1] != nullptr) kind += std::string(" and ") + ggml_type_name(node->src[1]->type) + " " + std::to_string(ggml_nelements(node->src[1]));
  }
  return kind;
}

// Each round runs `whole` (the graph as the product runs it, inputs and all; the graph must
// stay placed), then each node alone; print() shows the per-round sums by kind. Given the graph's
// inputs, a node that reads one has it uploaded again first (untimed): the allocator may have
// put later nodes where an input was once its readers were done.
class NodeTimer {
 public:
  NodeTimer(ggml_backend_t backend, ggml_cgraph* g, const std::vector<GraphInput>* inputs = nullptr)
      : backend_(backend), graph_(g), inputs_(inputs) {
    ggml_init_params params{ggml_graph_overhead_custom(1, false), nullptr, true};
    context_ = ggml_init(params);
    one_ = ggml_new_graph_custom(context_, 1, false);
  }
  ~NodeTimer() { ggml_free(context_); }
  NodeTimer(const NodeTimer&) = delete;
  NodeTimer& operator=(const NodeTimer&) = delete;

  template <typename Whole>
  void round(Whole&& whole) {
    Clock::time_point t0 = Clock::now();
    whole();
    whole_ += since(t0);
    for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
      ggml_tensor* node = ggml_graph_node(graph_, i);
      ggml_graph_clear(one_);
      ggml_graph_add_node(one_, node);
      if (inputs_ != nullptr) {
        for (const GraphInput& input : *inputs_) {
          if (input.tensor->buffer == nullptr) continue;
          for (const ggml_tensor* source : node->src) {
            if (source == input.tensor) ggml_backend_tensor_set(input.tensor, input.data.data(), 0, input.data.size());
          }
        }
      }
      t0 = Clock::now();
      ggml_backend_graph_compute(backend_, one_);
      const double t = since(t0);
      summed_ += t;
      auto& [seconds, nodes] = by_kind_[node_kind(node)];
      seconds += t;
      ++nodes;
    }
    ++rounds_;
  }

  double whole_seconds() const { return rounds_ ? whole_ / rounds_ : 0; }
  double summed_seconds() const { return rounds_ ? summed_ / rounds_ : 0; }

  void print(const char* what) const {
    if (rounds_ == 0) return;
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [kind, v] : by_kind_) rows.emplace_back(v.first, kind + " (" + std::to_string(v.second / rounds_) + ")");
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "%s graph: %d nodes, %.1f ms whole, %.1f ms node by node\n", what, ggml_graph_n_nodes(graph_),
                 1000 * whole_seconds(), 1000 * summed_seconds());
    for (const auto& [seconds, kind] : rows) {
      std::fprintf(stderr, "%8.2f ms %5.1f %%  %s\n", 1000 * seconds / rounds_, 100 * seconds / summed_, kind.c_str());
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

  ggml_backend_t backend_;
  ggml_cgraph* graph_;
  const std::vector<GraphInput>* inputs_;
  ggml_context* context_;
  ggml_cgraph* one_;
  std::map<std::string, std::pair<double, int>> by_kind_;
  double whole_ = 0, summed_ = 0;
  int rounds_ = 0;
};

// libllama's nodes timed one at a time through its scheduler's evaluation callback: each node is
// computed alone, as NodeTimer computes ours, and the time up to its end is put on its kind.
struct LlamaNodes {
  using Clock = std::chrono::steady_clock;
  bool timing = false;
  bool listing = false;
  Clock::time_point last;
  std::map<std::string, std::pair<double, int>> by_kind;
  double summed = 0;
  int nodes = 0;
  int rounds = 0;

  static bool eval(ggml_tensor* t, bool ask, void* data) {
    auto& self = *static_cast<LlamaNodes*>(data);
    if (!self.timing) return false;
    if (ask) {
      if (self.listing) {
        std::fprintf(stderr, "  llama %-14s %-28s %s\n", ggml_op_desc(t), t->name, node_kind(t).c_str());
      }
      return true;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - self.last).count();
    self.last = now;
    auto& [total, count] = self.by_kind[node_kind(t)];
    total += seconds;
    ++count;
    self.summed += seconds;
    ++self.nodes;
    return true;
  }

  void print() const {
    if (rounds == 0) return;
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [kind, v] : by_kind) rows.emplace_back(v.first, kind + " (" + std::to_string(v.second / rounds) + ")");
    std::sort(rows.rbegin(), rows.rend());
    std::fprintf(stderr, "libllama graph: %d nodes, %.1f ms node by node (the first node's time includes the set-up)\n",
                 nodes / rounds, 1000 * summed / rounds);
    for (const auto& [seconds, kind] : rows) {
      std::fprintf(stderr, "%8.2f ms %5.1f %%  %s\n", 1000 * seconds / rounds, 100 * seconds / summed, kind.c_str());
    }
  }
};

}  // namespace speech::bench
