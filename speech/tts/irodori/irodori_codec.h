// The Irodori-TTS codec: a convolutional autoencoder between mono samples and latent frames.
// The decoder runs window by window over a finished latent sequence, each window decoded with
// context frames on both sides that are thrown away; the encoder runs in chunks the same way.
#pragma once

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
#include "speech/tts/unfold.h"

namespace speech {
namespace irodori {

// What the window policy is told before each window.
struct DecodeProgress {
  int64_t frames_done = 0;
  int64_t frames_left = 0;
  double audio_seconds = 0;
  // Since the first window's samples were handed out; 0 before the second window.
  double elapsed_seconds = 0;
  // Decoding time per decoded frame, smoothed; 0 before the second window.
  double seconds_per_frame = 0;
};

}  // namespace irodori

// The codec's layer operations over the file's "codec." tensors; they add nodes to a graph.
struct CodecLayers {
  Graph& graph;
  const ModelFile& file;
  // Tap-major copies of the multi-tap convolutions' weights; null (or a weight it lacks) leaves
  // that convolution to one product per tap.
  const UnfoldedConvolutions* unfolded = nullptr;

  // Same-length convolution of the tensor prefix + ".weight" (Cin, Cout, K) and ".bias".
  ggml_tensor* conv(ggml_tensor* x, const std::string& prefix, int dilation) const;
  // Kernel 2r, stride r, padding r/2: the tensors prefix + ".first", ".second", ".bias".
  ggml_tensor* conv_down(ggml_tensor* x, const std::string& prefix, int stride) const;
  // Transposed convolution of kernel 2r, stride r, padding r/2: exactly T x r frames out.
  ggml_tensor* conv_up(ggml_tensor* x, const std::string& prefix, int stride) const;
  // Zero frames before and after, on the time axis.
  ggml_tensor* pad(ggml_tensor* x, int64_t before, int64_t after) const;
  // x + inv_alpha sin^2(alpha x), per channel, with prefix + ".alpha" and ".inv_alpha".
  ggml_tensor* snake(ggml_tensor* x, const std::string& prefix) const;
  // Three residual units of dilations 1, 3 and 9 under prefix + ".res.".
  ggml_tensor* residual_units(ggml_tensor* x, const std::string& block_prefix) const;
};

class IrodoriCodec {
 public:
  using WindowPolicy = std::function<int(const irodori::DecodeProgress&)>;
  // Takes samples and their count; false stops decoding.
  using Sink = std::function<bool(const float*, uint64_t)>;

  // The file must have passed the model check; with only the encoder's tensors loaded it still
  // encodes (voice making).
  IrodoriCodec(const ModelFile& file, ggml_backend_t backend);
  ~IrodoriCodec();
  IrodoriCodec(const IrodoriCodec&) = delete;
  IrodoriCodec& operator=(const IrodoriCodec&) = delete;

  // Latent frames (latent_dim values each) to at most `wanted_samples` samples, window by
  // window, each window's size from the policy.
  void decode(std::span<const float> latents, int64_t wanted_samples, const WindowPolicy& policy,
              const Sink& sink);
  // Mono samples at sample_rate to latent frames, in chunks of `chunk_frames` frames with up to
  // 8 frames of context on either side; a length that is not whole frames is padded by
  // reflection.
  std::vector<float> encode(std::span<const float> samples, int64_t chunk_frames);

  // The networks, added to a graph; their output tensors.
  ggml_tensor* build_decoder(Graph& graph, std::span<const float> latents) const;
  ggml_tensor* build_encoder(Graph& graph, std::span<const float> samples) const;

  // Latent frames on each side of a frame that its samples depend on, from the kernel widths.
  static int32_t decoder_context(const ModelFile& file);

  uint32_t sample_rate() const noexcept { return sample_rate_; }
  uint32_t hop_length() const noexcept { return hop_length_; }
  uint32_t latent_dim() const noexcept { return latent_dim_; }
  int32_t context() const noexcept { return decoder_context_; }
  const std::string& codec_sha256() const noexcept { return codec_sha256_; }
  const std::vector<int32_t>& encoder_rates() const noexcept { return encoder_rates_; }
  const std::vector<int32_t>& decoder_rates() const noexcept { return decoder_rates_; }

  // For tests: called with the latent frames [lo, hi) of each decoder window or encoder chunk
  // (in samples' frames for the encoder) just before its graph is built.
  std::function<void(int64_t lo, int64_t hi)> on_graph;

  // For tests: one product per tap instead of one over unfolded rows.
  void use_unfolded_convolutions(bool on) noexcept { use_unfolded_ = on; }
  // For tests: whether the named weight has its unfolded copy.
  bool has_unfolded(const std::string& weight) const { return unfolded_ != nullptr && unfolded_->find(weight) != nullptr; }

 private:
  void unfold_weights();
  CodecLayers codec_layers(Graph& graph) const { return {graph, file_, use_unfolded_ ? unfolded_.get() : nullptr}; }

  ggml_backend_t backend_;
  const ModelFile& file_;
  ggml_gallocr_t allocator_ = nullptr;
  std::unique_ptr<UnfoldedConvolutions> unfolded_;
  bool use_unfolded_ = true;
  uint32_t sample_rate_ = 0;
  uint32_t hop_length_ = 0;
  uint32_t latent_dim_ = 0;
  int32_t decoder_context_ = 0;
  std::string codec_sha256_;
  std::vector<int32_t> encoder_rates_;
  std::vector<int32_t> decoder_rates_;
};

}  // namespace speech
