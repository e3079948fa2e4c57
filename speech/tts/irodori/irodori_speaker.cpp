/*
 * Turns reference latent frames into speaker rows with a ggml transformer. The encoder takes its
 * sizes from the file's configuration and looks up weights by tensor name while it builds. `build`
 * only adds nodes to a graph the caller owns, so its result has no values until that graph is
 * computed. `encode` wraps it for standalone use: it fills a voice, builds, computes and copies
 * the rows back.
 */
#include "speech/tts/irodori/irodori_speaker.h"

#include <utility>

#include "speech/core/error.h"
#include "speech/tts/irodori/irodori_dit.h"

namespace speech {

IrodoriSpeakerShape IrodoriSpeakerShape::from(const IrodoriConfig& c) {
  IrodoriSpeakerShape s;
  s.dim = static_cast<int32_t>(c.speaker_dim);
  s.num_heads = static_cast<int32_t>(c.speaker_heads);
  s.num_layers = static_cast<int32_t>(c.speaker_layers);
  s.patch_size = static_cast<int32_t>(c.patch_size);
  s.latent_dim = static_cast<int32_t>(c.latent_dim);
  s.norm_eps = c.norm_eps;
  s.rope_theta = c.rope_theta;
  return s;
}

IrodoriSpeakerEncoder::IrodoriSpeakerEncoder(const ModelFile& file)
    : IrodoriSpeakerEncoder(file, read_irodori_config(file)) {}

// The model file is held by reference, so it must outlive the encoder.
IrodoriSpeakerEncoder::IrodoriSpeakerEncoder(const ModelFile& file, const IrodoriConfig& config)
    : file_(file), shape_(IrodoriSpeakerShape::from(config)) {}

ggml_tensor* IrodoriSpeakerEncoder::build(Graph& graph, const IrodoriVoice& voice) const {
  ggml_context* ctx = graph.context();
  const IrodoriLayers layers{ctx, file_, shape_.norm_eps, true, false};
  const int64_t latent_dim = shape_.latent_dim;
  const int64_t patch = shape_.patch_size;
  // Integer division twice: with a patch of 4, 10 frames give 2 patches and the last 2 frames go
  // unused. An empty latent gives 0 patches and throws below.
  const int64_t frames = static_cast<int64_t>(voice.latent.size()) / latent_dim;
  const int64_t patches = frames / patch;
  if (patches == 0) {
    throw Error(ErrorCode::out_of_range, "the reference is shorter than one patch of the speaker encoder");
  }
  const int64_t dim = shape_.dim;
  const int64_t heads = shape_.num_heads;
  const int64_t head_dim = shape_.head_dim();
  const float eps = shape_.norm_eps;
  // The frames of a last, incomplete patch are dropped.
  ggml_tensor* x = graph.input_f32(std::span<const float>(voice.latent.data(), static_cast<size_t>(patches * patch * latent_dim)),
                                   patch * latent_dim, patches);
  x = ggml_scale(ctx, layers.linear(x, "speaker.in_proj"), 0.16666667f);
  std::vector<int32_t> position_values(static_cast<size_t>(patches));
  for (int64_t i = 0; i < patches; ++i) position_values[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  ggml_tensor* positions = graph.input_i32(position_values, patches);
  // RMS normalisation runs over the first dimension, then a learned scale is multiplied in by
  // broadcasting.
  const auto norm = [&](ggml_tensor* y, const std::string& weight) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, y, eps), file_.tensor(weight));
  };
  const auto rope = [&](ggml_tensor* y) {
    return ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(head_dim), 0, 0, shape_.rope_theta, 1.0f, 0.0f,
                         1.0f, 0.0f, 0.0f);
  };
  for (int32_t l = 0; l < shape_.num_layers; ++l) {
    const std::string b = "speaker.blk." + std::to_string(l) + ".";
    ggml_tensor* h = norm(x, b + "attn_norm");
    // ggml's rope matches positions against the third dimension, so patches must sit there, after
    // head_dim and heads. The norm that follows therefore works on each head separately.
    ggml_tensor* q = ggml_reshape_4d(ctx, layers.product(b + "attn_q", h), head_dim, heads, patches, 1);
    q = rope(norm(q, b + "q_norm"));
    ggml_tensor* k = ggml_reshape_4d(ctx, layers.product(b + "attn_k", h), head_dim, heads, patches, 1);
    k = rope(norm(k, b + "k_norm"));
    ggml_tensor* v = ggml_reshape_4d(ctx, layers.product(b + "attn_v", h), head_dim, heads, patches, 1);
    ggml_tensor* a = ggml_reshape_2d(ctx, layers.attention(q, k, v, nullptr), dim, patches);
    // The gate comes from the same normalised input as q, k and v, and scales the attention result
    // by factors between 0 and 1 before the output projection.
    a = ggml_mul(ctx, a, ggml_sigmoid(ctx, layers.product(b + "attn_gate", h)));
    x = ggml_add(ctx, x, layers.product(b + "attn_o", a));
    x = ggml_add(ctx, x, layers.feed_forward(norm(x, b + "ffn_norm"), b));
  }
  ggml_tensor* n = norm(x, "speaker.norm");
  // ggml_mean averages along the first dimension, so patches are transposed into it; ggml_cont
  // makes the transposed view contiguous. The (1, dim) result becomes one row of dim values.
  ggml_tensor* mean = ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, n))), dim, 1);
  return ggml_concat(ctx, mean, n, 1);
}

IrodoriVoice IrodoriSpeakerEncoder::encode(std::vector<float> latent, ggml_backend_t backend,
                                           ggml_gallocr_t allocator) const {
  IrodoriVoice voice;
  // Counts whole frames, including those `build` drops: 10 frames with a patch of 4 store frames =
  // 10 but rows = 3, the mean plus 2 patches. Must run before the move empties `latent`.
  voice.frames = static_cast<int32_t>(latent.size() / static_cast<size_t>(shape_.latent_dim));
  voice.latent = std::move(latent);
  Graph graph(encoder_graph_nodes);
  ggml_tensor* out = build(graph, voice);
  graph.output(out);
  graph.compute(backend, allocator);
  voice.speaker = tensor_floats(out);
  voice.rows = static_cast<int32_t>(out->ne[1]);
  return voice;
}

}  // namespace speech
