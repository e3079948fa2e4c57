// The drama3 codec: codes to samples in windows that join into one signal (the post-module
// transformer's window caches and the last latent rows carried between windows), and
// recordings to codes (encoder, down-sampling, pre-module, then the cosine-nearest semantic
// and residual quantizers).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/core/transformer_decoder.h"
#include "speech/tts/drama3/drama3_codec_blocks.h"

namespace speech {

class Drama3Codec {
 public:
  Drama3Codec(const ModelFile& model, ggml_backend_t backend);
  ~Drama3Codec();
  Drama3Codec(const Drama3Codec&) = delete;
  Drama3Codec& operator=(const Drama3Codec&) = delete;

  // residual_codebooks + 1: the codes of one frame.
  int32_t codebook_count() const noexcept { return residual_codebooks_ + 1; }
  int32_t sample_rate() const noexcept { return sample_rate_; }
  int32_t hop_length() const noexcept { return hop_length_; }
  int32_t latent_dim() const noexcept { return latent_dim_; }

  // The backend its graphs run on from now on: one whose buffers are those it was made for.
  void compute_on(ggml_backend_t backend) noexcept { backend_ = backend; }
  ggml_backend_t backend() const noexcept { return backend_; }

  // Sizes the graph memory for windows of `frames` frames with full state; leaves the state reset.
  void reserve_decoding(int64_t frames);
  void reset_decoding();
  // The next window: codes codebook-major (code of codebook k at frame t at k x frames + t);
  // exactly frames x hop_length samples, continuing the signal since the last reset.
  std::vector<float> decode(const std::vector<int32_t>& codes, int64_t frames);

  // The codes of a whole recording at sample_rate: ceil(n / hop_length) frames, codebook-major.
  std::vector<int32_t> encode(const std::vector<float>& samples);
  // The quantizers alone over frames x latent_dim values, frame after frame.
  std::vector<int32_t> quantize(const std::vector<float>& latents, int64_t frames);

  // Decoding state, for tests and diagnostics.
  int64_t position() const noexcept { return position_; }
  const std::vector<std::vector<float>>& layer_windows() const noexcept { return layer_windows_; }
  const std::vector<float>& context() const noexcept { return context_; }
  // For tests: one product per convolution tap instead of one over unfolded rows.
  void use_unfolded_convolutions(bool on) noexcept { use_unfolded_ = on; }

 private:
  const UnfoldedConvolutions* unfolded() const noexcept { return use_unfolded_ ? unfolded_.get() : nullptr; }
  struct Window;
  void build_decoding(Graph& graph, const std::vector<int32_t>& codes, int64_t frames, Window& window) const;
  ggml_tensor* decoding_graph(Graph& graph, const std::vector<int32_t>& codes, int64_t frames,
                              std::vector<ggml_tensor*>& caches, ggml_tensor* context, ggml_tensor** latent_rows) const;
  ggml_tensor* dequantize_codebook(Graph& graph, const std::vector<int32_t>& codes, int64_t frames, int32_t k,
                                   const std::string& prefix, int32_t entries) const;

  ggml_backend_t backend_;
  const ModelFile& model_;
  AllocatorPtr allocator_;
  int32_t sample_rate_;
  int32_t hop_length_;
  int32_t latent_dim_;
  int32_t residual_codebooks_;
  int32_t semantic_codebook_size_;
  int32_t codebook_size_;
  std::vector<int32_t> encoder_rates_;
  std::vector<int32_t> decoder_rates_;
  std::vector<int32_t> downsample_factors_;
  int64_t position_ = 0;
  std::vector<std::vector<float>> layer_windows_;
  std::vector<float> context_;
  std::unique_ptr<UnfoldedConvolutions> unfolded_;
  bool use_unfolded_ = true;
};

}  // namespace speech
