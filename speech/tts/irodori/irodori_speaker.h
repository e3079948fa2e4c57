// The Irodori-TTS speaker encoder: a reference's latent frames cut into patches, a small
// non-causal transformer over them, and one row per patch after their mean row.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "speech/core/graph.h"
#include "speech/core/model_file.h"
#include "speech/tts/irodori/irodori_file.h"

namespace speech {

// The speaker condition of a voice.
struct IrodoriVoice {
  // Reference latent frames, frame-major; empty for a voice made of an embedding.
  std::vector<float> latent;
  int32_t frames = 0;
  // Speaker rows, row-major, dim values a row.
  std::vector<float> speaker;
  int32_t rows = 0;
};

struct IrodoriSpeakerShape {
  int32_t dim = 0;
  int32_t num_heads = 0;
  int32_t num_layers = 0;
  int32_t patch_size = 0;
  int32_t latent_dim = 0;
  float norm_eps = 1e-6f;
  float rope_theta = 10000.0f;

  static IrodoriSpeakerShape from(const IrodoriConfig& config);
  // The settings of a checked file.
  static IrodoriSpeakerShape read(const ModelFile& file) { return from(read_irodori_config(file)); }
  int32_t head_dim() const { return dim / num_heads; }
};

class IrodoriSpeakerEncoder {
 public:
  explicit IrodoriSpeakerEncoder(const ModelFile& file);
  IrodoriSpeakerEncoder(const ModelFile& file, const IrodoriConfig& config);

  // The rows (dim, P + 1) of the voice's latent frames, the mean row first. Fewer frames than
  // a patch: Error code 1.
  ggml_tensor* build(Graph& graph, const IrodoriVoice& voice) const;
  // A voice of the frames with its speaker rows, computed in a graph of its own.
  IrodoriVoice encode(std::vector<float> latent, ggml_backend_t backend, ggml_gallocr_t allocator) const;

  const IrodoriSpeakerShape& shape() const noexcept { return shape_; }

 private:
  const ModelFile& file_;
  IrodoriSpeakerShape shape_;
};

}  // namespace speech
