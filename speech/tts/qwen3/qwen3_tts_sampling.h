// Picking one code from logits: repetition penalty, suppression, temperature, top-k, top-p and
// the draw, on the host; and the same picks inside a graph for the code predictor's chain.
#pragma once

#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include "speech/core/graph.h"
#include "speech/core/model_file.h"

namespace speech {

struct SamplingSettings {
  bool greedy = false;
  float temperature = 1.0f;
  int32_t top_k = 0;
  float top_p = 1.0f;
  float repetition_penalty = 1.0f;
};

bool operator==(const SamplingSettings& a, const SamplingSettings& b);

struct Qwen3TtsGeneration {
  SamplingSettings talker;
  SamplingSettings code_predictor;
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
  uint32_t suppressed_tokens = 0;

  // V bits: the ids that may not be picked after `frames` frames.
  std::vector<bool> suppression_mask(int32_t vocabulary, int32_t end_code, int64_t frames) const;
};

SamplingSettings read_sampling_settings(const ModelFile& file, const std::string& prefix);
Qwen3TtsGeneration read_qwen3_tts_generation(const ModelFile& file);

struct Candidates {
  std::vector<int32_t> ids;
  std::vector<double> probabilities;
};

std::vector<float> penalize_logits(std::vector<float> logits, const SamplingSettings& settings,
                                   const std::vector<int32_t>& recent, const std::vector<bool>& mask);
Candidates sampling_candidates(const std::vector<float>& logits, const SamplingSettings& settings,
                               const std::vector<int32_t>& recent, const std::vector<bool>& mask);
int32_t sample_token(const std::vector<float>& logits, const SamplingSettings& settings,
                     const std::vector<int32_t>& recent, const std::vector<bool>& mask, std::mt19937_64& generator);
int32_t sample_token_with(const std::vector<float>& logits, const SamplingSettings& settings,
                          const std::vector<int32_t>& recent, const std::vector<bool>& mask, double u);

// Whether the settings can be picked inside a graph.
bool graph_pickable(const SamplingSettings& settings);

// Picks of a chain of steps inside one graph.
class GraphPicker {
 public:
  // With one_node (a CPU backend) a sampled pick is one node that runs the host's sampler;
  // otherwise it is composed of ggml operations any device computes.
  GraphPicker(Graph& graph, const SamplingSettings& settings, int32_t vocabulary, int32_t steps,
              bool one_node = false);
  // The graph's nodes point at the picker.
  GraphPicker(const GraphPicker&) = delete;
  GraphPicker& operator=(const GraphPicker&) = delete;
  void set_draws(Graph& graph, const std::vector<double>& numbers);
  ggml_tensor* pick(Graph& graph, int32_t step, ggml_tensor* logits);
  // At most how many nodes one pick adds (the nucleus draw adds 43).
  static constexpr int32_t pick_nodes = 64;
  std::vector<int32_t> collect() const;
  const SamplingSettings& settings() const noexcept { return settings_; }
  bool has_draws() const noexcept { return draws_ != nullptr; }

 private:
  struct NodeStep {
    const GraphPicker* picker = nullptr;
    int32_t step = 0;
    // The draw's buffer, kept so that a pick allocates nothing.
    std::vector<double> probabilities;
    // What the host's sampler threw in the node, for collect to raise.
    std::exception_ptr failure;
  };
  static void pick_in_node(ggml_tensor* dst, int ith, int nth, void* data);

  SamplingSettings settings_;
  int32_t vocabulary_;
  int32_t k_;
  int32_t steps_;
  bool one_node_;
  ggml_tensor* draws_ = nullptr;
  std::vector<ggml_tensor*> picks_;
  std::vector<ggml_tensor*> tops_;
  // One-node picks: the node's output (the id, then 0 or what failed) and its parameters.
  std::vector<ggml_tensor*> results_;
  std::vector<NodeStep> node_steps_;
};

}  // namespace speech
