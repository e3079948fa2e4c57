// The Silero voice activity detector: its model file, the graph that gives one speech
// probability per window of audio, whole-recording runs and the streaming window state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/real_fft.h"

namespace speech {

inline constexpr const char* silero_vad_architecture = "silero-vad";
// Windows computed by one graph at most.
inline constexpr int64_t silero_vad_batch_windows = 512;

// The layout of the family's files (layout 1; older layouts are refused).
const Layout& silero_vad_layout();

struct SileroVadConfig {
  int32_t chunk_size = 0;
  int32_t context_size = 0;
  int32_t n_fft = 0;
  int32_t hop_length = 0;
  int32_t reflect = 0;
  // STFT frames of one window.
  int32_t frames = 0;
  int32_t hidden = 0;
  std::vector<int32_t> strides;
  std::vector<int32_t> padding;

  static SileroVadConfig read(const ModelFile& file);
  int32_t window_samples() const { return context_size + chunk_size; }
  int32_t bins() const { return n_fft / 2 + 1; }
};

struct LstmState {
  std::vector<float> h;
  std::vector<float> c;
};

using ProgressFn = std::function<bool(double fraction)>;

class SileroVadModel {
 public:
  // Loads the file onto the backend (not owned; it must outlive the model) and checks that
  // the backend computes every operation of the graph.
  SileroVadModel(const std::string& path, ggml_backend_t backend);
  ~SileroVadModel();
  SileroVadModel(const SileroVadModel&) = delete;
  SileroVadModel& operator=(const SileroVadModel&) = delete;

  const ModelFile& file() const noexcept { return *file_; }
  const std::shared_ptr<ModelFile>& shared_file() const noexcept { return file_; }
  const SileroVadConfig& config() const noexcept { return config_; }
  int32_t sample_rate() const noexcept { return sample_rate_; }
  ggml_backend_t backend() const noexcept { return backend_; }

  LstmState fresh_state() const;
  // True when the file's STFT rows are a window times the Fourier transform's, taken by the transform.
  bool transforms_by_fft() const noexcept { return fft_ != nullptr; }

  // One probability per chunk of a whole recording; a false answer of progress ends the run
  // with the probabilities so far.
  std::vector<float> probabilities(std::span<const float> samples, const ProgressFn& progress = {});

  // `count` windows laid end to end (each context_size + chunk_size samples); appends their
  // probabilities and leaves the state after the last one. Runs one graph per call for the
  // windows' features; the recurrence runs on the host.
  void run_windows(const float* windows, int64_t count, LstmState& state, std::vector<float>& out);

 private:
  // The input part of the LSTM's gates (with the bias) for every window: [4 * hidden, count].
  // `input` receives the graph's input tensor.
  ggml_tensor* build_graph(Graph& graph, std::span<const float> windows, int64_t count, ggml_tensor** input = nullptr);
  // The STFT magnitudes of the windows by the Fourier transform: [padded bins, frames, count].
  void transform_windows(std::span<const float> windows, int64_t count);
  void find_fourier_window();
  // The LSTM cell and the decoder over the windows' gate inputs, one window after the other.
  void recur(const float* gates_in, int64_t count, LstmState& state, std::vector<float>& out);
  ggml_tensor* stft_magnitude(ggml_context* ctx, ggml_tensor* windows, int64_t count) const;
  ggml_tensor* encode(ggml_context* ctx, ggml_tensor* x, int64_t count) const;
  void probe();
  void pad_for_products();

  ggml_backend_t backend_;
  std::shared_ptr<ModelFile> file_;
  SileroVadConfig config_;
  int32_t sample_rate_ = 0;
  ggml_gallocr_t allocator_ = nullptr;
  // The STFT's real and imaginary rows and the first convolution's weight with the frequency
  // bins padded by zeros to a multiple of 8, so their products take the matrix kernels.
  std::unique_ptr<ggml_context, GgmlContextDeleter> padded_context_;
  std::unique_ptr<ggml_backend_buffer, BackendBufferDeleter> padded_buffer_;
  ggml_tensor* real_rows_ = nullptr;
  ggml_tensor* imag_rows_ = nullptr;
  ggml_tensor* first_conv_ = nullptr;
  // Set when the STFT's rows are a window times the Fourier transform's: the magnitudes are then
  // taken by the transform on the host instead of a product with every row.
  std::unique_ptr<RealFft> fft_;
  std::vector<double> fourier_window_;
  std::vector<float> magnitudes_;
  // The recurrent matrix on the host, in blocks of outputs laid out for the vector loop (rows
  // past each gate's hidden rows are zeros), and the decoder's weights.
  std::vector<float> recurrent_;
  std::vector<float> decoder_;
  float decoder_bias_ = 0;
  int64_t padded_hidden() const;
  // Scratch: one step's gates, the state padded like them, a batch's gate inputs.
  std::vector<float> gates_;
  std::vector<float> h_;
  std::vector<float> c_;
  std::vector<float> gates_in_;
  // The graph of one window, which streams run for every chunk: built and placed once by an
  // allocator of its own, then given new input and run again.
  std::unique_ptr<Graph> single_;
  ggml_tensor* single_input_ = nullptr;
  ggml_tensor* single_gates_ = nullptr;
  ggml_gallocr_t single_allocator_ = nullptr;
};

// The streaming window state of one detection stream.
class VadState {
 public:
  explicit VadState(SileroVadModel& model);

  // Appends the samples and the probabilities of every window they complete.
  void push(const float* samples, size_t n, std::vector<float>& out);
  // The last, zero-padded window, when samples wait after the last whole one.
  void finish(std::vector<float>& out);
  int64_t total() const noexcept { return total_; }

 private:
  SileroVadModel* model_;
  LstmState state_;
  std::vector<float> pending_;
  int64_t total_ = 0;
};

}  // namespace speech
