// Qwen3-ASR's audio side: log-mel features on the processor, then the audio encoder (three
// stride-2 convolutions per chunk of frames, transformer blocks attending within windows, a
// projector into the decoder's width) as ggml graphs on the model's device.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/graph.h"
#include "speech/core/real_fft.h"
#include "speech/core/transformer_decoder.h"

namespace speech {

class ModelFile;

class Qwen3AsrFrontend {
 public:
  explicit Qwen3AsrFrontend(const ModelFile& file);

  uint32_t sample_rate() const noexcept { return sample_rate_; }
  int32_t n_mels() const noexcept { return n_mels_; }
  int64_t frame_count(int64_t samples) const;
  // frame_count(n) frames of n_mels values, frame after frame.
  std::vector<float> features(const std::vector<float>& samples) const;

 private:
  uint32_t sample_rate_;
  int32_t n_fft_;
  int32_t hop_;
  int32_t n_mels_;
  int32_t min_samples_;
  float log_floor_;
  float dynamic_range_;
  float log_offset_;
  float log_divisor_;
  std::vector<double> window_;
  std::vector<double> filterbank_;
  std::vector<std::pair<int32_t, int32_t>> spans_;
  RealFft fft_;
};

struct EncoderWindow {
  int64_t first_frame;
  int64_t frames;
  int64_t first_position;
  int64_t positions;
};

class Qwen3AsrEncoder {
 public:
  // Gets the number of windows encoded so far; false stops.
  using Progress = std::function<bool(int64_t windows_done)>;

  Qwen3AsrEncoder(const ModelFile& file, ggml_backend_t backend);

  int64_t positions(int64_t frames) const;
  std::vector<EncoderWindow> windows(int64_t frames) const;
  // Rows of the decoder's width per output position; empty and false when progress stopped.
  std::pair<std::vector<float>, bool> encode(const std::vector<float>& features, const Progress& progress);

  // The graph of one group of consecutive windows of these features (what encode computes per
  // group); its result holds the group's rows.
  ggml_tensor* build(Graph& graph, const std::vector<float>& features, const std::vector<EncoderWindow>& group) const;

  int64_t hidden() const noexcept { return hidden_; }
  int64_t windows_per_graph() const noexcept { return windows_per_graph_; }
  // Lets tests run the masked groups of a GPU on the CPU.
  void set_windows_per_graph(int64_t count) { windows_per_graph_ = count; }
  // Lets tests run on the CPU the convolutions and GELUs other devices get (ggml's own nodes).
  void set_cpu_nodes(bool on) { cpu_nodes_ = on && columns_.buffer != nullptr; }
  bool cpu_nodes() const noexcept { return cpu_nodes_; }

 private:
  ggml_tensor* build_graph(Graph& graph, const std::vector<float>& features, int64_t frames,
                           const EncoderWindow& first, const EncoderWindow& last, int64_t group_windows,
                           const std::vector<EncoderWindow>& group) const;
  ggml_tensor* conv_block(Graph& graph, ggml_tensor* x, int k) const;
  void make_column_kernels();
  ggml_tensor* cpu_conv_block(Graph& graph, ggml_tensor* x, int k) const;
  ggml_tensor* gelu(Graph& graph, ggml_tensor* x) const;
  ggml_tensor* block(Graph& graph, ggml_tensor* x, int i, const ggml_tensor* mask) const;
  ggml_tensor* layer_norm(Graph& graph, ggml_tensor* x, const std::string& name) const;
  ggml_tensor* linear(Graph& graph, ggml_tensor* x, const std::string& name) const;

  const ModelFile& file_;
  ggml_backend_t backend_;
  int32_t n_mels_;
  int32_t d_model_;
  int32_t heads_;
  int32_t layers_;
  int32_t chunk_;
  int32_t chunks_per_window_;
  int32_t hidden_;
  int64_t channels_;
  int64_t chunk_positions_;
  float norm_eps_;
  std::vector<float> position_table_;
  int64_t windows_per_graph_;
  // On the CPU: the convolution kernels as the column nodes lay out their patches (the first
  // widened to 16 with its bias, the others tap-major).
  struct ColumnKernels {
    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor* kernels[3] = {nullptr, nullptr, nullptr};
    ColumnKernels() = default;
    ColumnKernels(const ColumnKernels&) = delete;
    ColumnKernels& operator=(const ColumnKernels&) = delete;
    ~ColumnKernels();
  };
  ColumnKernels columns_;
  bool cpu_nodes_ = false;
  AllocatorPtr allocator_;
};

}  // namespace speech
