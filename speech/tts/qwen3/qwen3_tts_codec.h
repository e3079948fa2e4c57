// The Qwen3-TTS codec: codes to samples in six stages (codebooks, pre-convolution, a causal
// transformer with a sliding window, upsampling stages, a snake decoder, the output convolution),
// streaming: every left context lives in state tensors on the device between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"
#include "speech/tts/packed_conv.h"
#include "speech/tts/unfold.h"

namespace speech {

// The product of every stride: samples of one frame.
int32_t qwen3_tts_samples_per_frame(const ModelFile& file);

class Qwen3TtsCodec {
 public:
  Qwen3TtsCodec(const ModelFile& file, ggml_backend_t backend);
  ~Qwen3TtsCodec();
  Qwen3TtsCodec(const Qwen3TtsCodec&) = delete;
  Qwen3TtsCodec& operator=(const Qwen3TtsCodec&) = delete;

  void reset();
  // The backend its graphs run on from now on: one whose buffers are those it was made for.
  void compute_on(ggml_backend_t backend) noexcept { backend_ = backend; }
  ggml_backend_t backend() const noexcept { return backend_; }
  // Appends frames x samples_per_frame samples; codes are frame-major.
  void decode(const std::vector<int32_t>& codes, int64_t frames, std::vector<float>& output);

  int32_t sample_rate() const noexcept { return sample_rate_; }
  int32_t samples_per_frame() const noexcept { return samples_per_frame_; }
  int64_t frame_counter() const noexcept { return counter_; }
  // For tests: whether the named weight has its packed copy.
  bool has_packed(const std::string& weight) const { return packed_->find(weight) != nullptr; }
  // For benchmarks: called with each call's graph once it is placed and computed.
  void on_computed(std::function<void(Graph&)> hook) { computed_ = std::move(hook); }

 private:
  ggml_tensor* new_state(const std::string& name, int64_t channels, int64_t rows);
  ggml_tensor* find_state(const std::string& name) const;
  ggml_tensor* causal_conv(Graph& graph, ggml_tensor* x, const std::string& weight, const std::string& bias,
                           int64_t dilation, const std::string& state) const;
  ggml_tensor* transposed_conv(Graph& graph, ggml_tensor* x, const std::string& prefix, int64_t stride,
                               const std::string& carry) const;
  ggml_tensor* depthwise_conv(Graph& graph, ggml_tensor* x, const std::string& prefix, const std::string& state) const;
  // next_weight: the weight of one-tap products that take the activation directly.
  ggml_tensor* snake_of(Graph& graph, ggml_tensor* x, const std::string& prefix,
                        const std::string& next_weight = "") const;
  ggml_tensor* rms(Graph& graph, ggml_tensor* x, const std::string& weight) const;
  ggml_tensor* linear(Graph& graph, ggml_tensor* x, const std::string& prefix) const;

  ggml_backend_t backend_;
  const ModelFile& file_;
  int32_t sample_rate_;
  int32_t q_, l_, b_, h_, a_, d_, n_, w_;
  float eps_;
  float theta_;
  std::vector<int32_t> rates_;
  std::vector<int32_t> ratios_;
  int32_t samples_per_frame_;
  bool flash_ = false;
  ggml_context* context_ = nullptr;
  ggml_backend_buffer_t buffer_ = nullptr;
  AllocatorPtr allocator_;
  std::vector<ggml_tensor*> states_;
  std::unique_ptr<PackedConvolutions> packed_;
  std::unique_ptr<UnfoldedConvolutions> unfolded_;
  int64_t counter_ = 0;
  std::function<void(Graph&)> computed_;
};

}  // namespace speech
