/*
 * Turns text states into one predicted frame count and derives the frame bounds from the
 * configured seconds. The prediction only adds graph nodes: the text is projected, then passes
 * through residual blocks steered by a speaker vector and a caption vector, and the per-token
 * outputs are summed. The bounds are plain arithmetic done at construction; the prediction does
 * not apply them.
 */
#include "speech/tts/irodori/irodori_duration.h"

#include <cmath>

#include "speech/tts/irodori/irodori_dit.h"

namespace speech {

namespace {

// Truncated to an integer; below 2 becomes 1.
int32_t at_least_one(double frames) {
  // The negated test also sends NaN to 1.
  if (!(frames >= 2.0)) return 1;
  // Capped before the cast, since converting an out-of-range double to an integer is undefined.
  if (frames > 2147483647.0) return 2147483647;
  return static_cast<int32_t>(frames);
}

}  // namespace

IrodoriDurationShape IrodoriDurationShape::from(const IrodoriConfig& c) {
  IrodoriDurationShape s;
  s.num_layers = static_cast<int32_t>(c.duration_layers);
  s.norm_eps = c.norm_eps;
  s.sample_rate = static_cast<int32_t>(c.sample_rate);
  s.hop_length = static_cast<int32_t>(c.hop_length);
  s.min_seconds = c.min_seconds;
  s.max_seconds = c.max_seconds;
  s.min_speed = c.min_speed;
  s.max_speed = c.max_speed;
  const double rate = static_cast<double>(s.sample_rate);
  const double hop = static_cast<double>(s.hop_length);
  // Rounded inwards: at rate 48000 and hop 1920, 0.5 seconds is 12.5 frames, giving 13 as a
  // minimum but 12 as a maximum.
  s.min_frames = at_least_one(std::ceil(rate * s.min_seconds / hop));
  s.max_frames = at_least_one(std::floor(rate * s.max_seconds / hop));
  return s;
}

IrodoriDuration::IrodoriDuration(const ModelFile& file) : IrodoriDuration(file, read_irodori_config(file)) {}

// Keeps a reference to the file, which must outlive this object.
IrodoriDuration::IrodoriDuration(const ModelFile& file, const IrodoriConfig& config)
    : file_(file), shape_(IrodoriDurationShape::from(config)) {}

ggml_tensor* IrodoriDuration::predict(ggml_context* ctx, ggml_tensor* text, ggml_tensor* speaker,
                                      ggml_tensor* caption) const {
  const IrodoriLayers layers{ctx, file_, shape_.norm_eps, true, false};
  const float eps = shape_.norm_eps;
  ggml_tensor* s = ggml_silu(ctx, ggml_reshape_1d(ctx, speaker, ggml_nelements(speaker)));
  ggml_tensor* null_caption = file_.tensor("duration.null_caption");
  ggml_tensor* caption_vector = null_caption;
  if (caption != nullptr) {
    // ggml_mean averages along the first dimension, so tokens are moved there; the result is one
    // vector of width Dc.
    caption_vector =
        ggml_reshape_1d(ctx, ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, caption))), caption->ne[0]);
  }
  ggml_tensor* c = ggml_silu(ctx, caption_vector);
  ggml_tensor* x = layers.linear(text, "duration.in_proj");
  const int64_t d = x->ne[0];
  for (int32_t n = 0; n < shape_.num_layers; ++n) {
    const std::string b = "duration.blk." + std::to_string(n) + ".";
    ggml_tensor* from_caption = layers.linear(c, b + "caption_mod");
    // Holds shift, scale and gate back to back, d values each, shared by all tokens.
    ggml_tensor* m = ggml_add(ctx, layers.linear(s, b + "mod"), from_caption);
    const size_t step = static_cast<size_t>(d) * ggml_element_size(m);
    ggml_tensor* shift = ggml_view_1d(ctx, m, d, 0);
    ggml_tensor* scale = ggml_view_1d(ctx, m, d, step);
    ggml_tensor* gate = ggml_tanh(ctx, ggml_view_1d(ctx, m, d, 2 * step));
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), file_.tensor(b + "norm"));
    // The scale is offset by 1, so zero scale and shift leave h unchanged.
    h = ggml_add(ctx, ggml_mul(ctx, h, ggml_scale_bias(ctx, scale, 1.0f, 1.0f)), shift);
    x = ggml_add(ctx, x, ggml_mul(ctx, layers.feed_forward(h, b), gate));
  }
  ggml_tensor* y = ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), file_.tensor("duration.out_norm"));
  y = layers.linear(y, "duration.out_proj");
  // Softplus comes before the sum, so no token can subtract frames.
  return ggml_sum(ctx, ggml_softplus(ctx, y));
}

}  // namespace speech
