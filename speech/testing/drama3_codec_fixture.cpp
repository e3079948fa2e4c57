/*
 * Writes the keys and randomly filled tensors of a small codec into a GgufWriter.
 * drama3_codec_writer sets the general keys and passes the writer to add_drama3_codec, which adds
 * the codec keys and then walks encoder, quantizer and decoder through the Tensors helper. The
 * helper draws every value from one seeded generator, so the order of its calls is part of the
 * result. Shapes are computed from the fixture's fields, while the keys repeat those fields as
 * given.
 */
#include "speech/testing/drama3_codec_fixture.h"

#include <cmath>
#include <random>

#include "speech/core/model_keys.h"

namespace speech::fixtures {
namespace {

// Names, shapes, fills and stores tensors. One generator serves them all, so adding, removing or
// moving a call changes the values of every tensor after it. The writer is held by reference and
// has to outlive this object.
class Tensors {
 public:
  Tensors(GgufWriter& writer, const Drama3CodecFixture& f) : w_(writer), half_(f.file_type != 0), random_(f.seed) {}

  // Weights of a matrix or kernel, scaled by its fan-in so activations stay near unit size.
  void matrix(const std::string& name, std::vector<int64_t> shape, int64_t fan_in) {
    // A fan-in of 16 gives values between -0.25 and 0.25.
    const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
    // The values are drawn before shape is moved into the writer on either branch, because their
    // count comes from it.
    std::vector<float> v = values(shape, -scale, scale);
    if (half_) w_.add_f16(name, std::move(shape), v);
    else w_.add_f32(name, std::move(shape), v);
  }
  // Stays F32 whatever the file type; norms, biases, codebooks and projections of the quantizer go
  // through here.
  void f32(const std::string& name, std::vector<int64_t> shape, float low, float high) {
    std::vector<float> v = values(shape, low, high);
    w_.add_f32(name, std::move(shape), v);
  }
  // The two vectors are separate draws, so inv_alpha is not 1 / alpha; code that recomputed it
  // would get other numbers than the file holds.
  void snake(const std::string& p, int64_t w) {
    f32(p + ".alpha", {w}, 0.5f, 1.5f);
    f32(p + ".inv_alpha", {w}, 0.3f, 1.0f);
  }
  void bias(const std::string& name, int64_t w) { f32(name, {w}, -0.1f, 0.1f); }
  void norm(const std::string& name, int64_t w) { f32(name, {w}, 0.8f, 1.2f); }

  // Three units, each a 7-wide and a 1-wide convolution that keep the width w, with a snake before
  // each. The fan-in of the first counts all 7 taps: w = 4 gives 28.
  void residual_units(const std::string& p, int64_t w) {
    for (int u = 0; u < 3; ++u) {
      const std::string r = p + ".res." + std::to_string(u) + ".";
      snake(r + "snake1", w);
      matrix(r + "conv1.weight", {w, w, 7}, 7 * w);
      bias(r + "conv1.bias", w);
      snake(r + "snake2", w);
      matrix(r + "conv2.weight", {w, w, 1}, w);
      bias(r + "conv2.bias", w);
    }
  }
  void convnext(const std::string& p, int64_t w) {
    // Depthwise: 7 taps for each channel and no mixing between channels, so it has no fan-in over
    // w and a fixed range instead.
    f32(p + ".dwconv.weight", {w, 7}, -0.4f, 0.4f);
    bias(p + ".dwconv.bias", w);
    norm(p + ".norm.weight", w);
    bias(p + ".norm.bias", w);
    matrix(p + ".pw1.weight", {w, 4 * w}, w);
    bias(p + ".pw1.bias", 4 * w);
    matrix(p + ".pw2.weight", {4 * w, w}, 4 * w);
    bias(p + ".pw2.bias", w);
    f32(p + ".gamma", {w}, 0.2f, 0.6f);
  }
  // Zero layers still write the closing norm. The attention matrices are square, so heads times
  // head_dim in the matching keys has to equal w; the defaults give 2 * 4 = 8.
  void transformer(const std::string& p, uint32_t layers, int64_t w) {
    for (uint32_t i = 0; i < layers; ++i) {
      const std::string b = p + ".blk." + std::to_string(i) + ".";
      norm(b + "attn_norm", w);
      for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_o"}) matrix(b + m, {w, w}, w);
      f32(b + "attn_scale", {w}, 0.2f, 0.6f);
      norm(b + "ffn_norm", w);
      matrix(b + "ffn_gate", {w, 3 * w}, w);
      matrix(b + "ffn_up", {w, 3 * w}, w);
      matrix(b + "ffn_down", {3 * w, w}, 3 * w);
      f32(b + "ffn_scale", {w}, 0.2f, 0.6f);
    }
    norm(p + ".norm", w);
  }
  // The prefix brings its own trailing dot here, unlike in the other helpers. Each projection's
  // range follows its input width: lt = 8 gives about 0.35 and dc = 4 gives 0.5.
  void quantizer(const std::string& p, int64_t lt, int64_t dc, int64_t codes) {
    const float in = 1.0f / std::sqrt(static_cast<float>(lt));
    const float out = 1.0f / std::sqrt(static_cast<float>(dc));
    f32(p + "in_proj.weight", {lt, dc}, -in, in);
    bias(p + "in_proj.bias", dc);
    f32(p + "out_proj.weight", {dc, lt}, -out, out);
    bias(p + "out_proj.bias", lt);
    f32(p + "codebook", {dc, codes}, -1.0f, 1.0f);
  }

 private:
  std::vector<float> values(const std::vector<int64_t>& shape, float low, float high) {
    // Starts at 1 for the product, so an empty shape would count as a single value.
    int64_t count = 1;
    for (int64_t s : shape) count *= s;
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = dist(random_);
    return v;
  }

  GgufWriter& w_;
  bool half_;
  std::mt19937 random_;
};

}  // namespace

// Nothing is derived for the keys, so the fields have to agree among themselves: latent_dim is
// encoder_dim doubled once per encoder rate (4 to 8 by default), and hop_length is the product of
// encoder rates and downsample factors (2 * 2 = 4).
void add_drama3_codec(GgufWriter& w, const Drama3CodecFixture& f) {
  const std::string c = "drama3.codec.";
  w.set(c + "encoder_dim", f.encoder_dim)
      .set(c + "latent_dim", f.latent_dim)
      .set(c + "decoder_dim", f.decoder_dim)
      .set_array(c + "encoder_rates", f.encoder_rates)
      .set_array(c + "decoder_rates", f.decoder_rates)
      .set_array(c + "downsample_factors", f.downsample_factors)
      .set(c + "hop_length", f.hop_length)
      .set(c + "codebook_dim", f.codebook_dim)
      .set(c + "codebook_size", f.codebook_size)
      .set(c + "semantic_codebook_size", f.semantic_codebook_size)
      .set(c + "residual_codebooks", f.residual_codebooks)
      .set(c + "sha256", f.sha256);
  auto transformer_keys = [&](const std::string& p, uint32_t layers, uint32_t heads, uint32_t head_dim,
                              uint32_t window, float base, float eps) {
    w.set(c + p + ".layers", layers)
        .set(c + p + ".heads", heads)
        .set(c + p + ".head_dim", head_dim)
        .set(c + p + ".window", window)
        .set(c + p + ".rope_base", base)
        .set(c + p + ".norm_eps", eps);
  };
  transformer_keys("encoder_transformer", f.encoder_layers, f.encoder_heads, f.encoder_head_dim, f.encoder_window,
                   f.encoder_rope_base, f.encoder_norm_eps);
  transformer_keys("quantizer_transformer", f.quantizer_layers, f.quantizer_heads, f.quantizer_head_dim,
                   f.quantizer_window, f.quantizer_rope_base, f.quantizer_norm_eps);

  Tensors t(w, f);
  const int64_t ce = f.encoder_dim;
  const int64_t lt = f.latent_dim;
  const int64_t cd = f.decoder_dim;
  t.matrix("codec.enc.in_conv.weight", {1, ce, 7}, 7);
  t.bias("codec.enc.in_conv.bias", ce);
  for (size_t b = 0; b < f.encoder_rates.size(); ++b) {
    // The width doubles with each block: encoder_dim 4 gives 4, then 8. The last block's output, 2
    // * cb, has to equal latent_dim, since the closing snake and convolution use that.
    const int64_t cb = ce << b;
    const int64_t s = f.encoder_rates[b];
    const std::string p = "codec.enc.blk." + std::to_string(b);
    t.residual_units(p, cb);
    t.snake(p + ".snake", cb);
    // The two matrices share one fan-in that counts both. With s = 2 and cb = 4 each is 8 by 8,
    // and the range comes from 16 inputs.
    t.matrix(p + ".down.first", {s * cb, 2 * cb}, 2 * s * cb);
    t.matrix(p + ".down.second", {s * cb, 2 * cb}, 2 * s * cb);
    t.bias(p + ".down.bias", 2 * cb);
    // Only the last block carries the transformer, at the block's output width.
    if (b + 1 == f.encoder_rates.size()) t.transformer(p + ".tf", f.encoder_layers, 2 * cb);
  }
  t.snake("codec.enc.out_snake", lt);
  t.matrix("codec.enc.out_conv.weight", {lt, lt, 3}, 3 * lt);
  t.bias("codec.enc.out_conv.bias", lt);
  const size_t k = f.downsample_factors.size();
  for (size_t s = 0; s < k; ++s) {
    const std::string down = "codec.q.down." + std::to_string(s);
    t.matrix(down + ".conv.weight", {f.downsample_factors[s] * lt, lt}, f.downsample_factors[s] * lt);
    t.bias(down + ".conv.bias", lt);
    t.convnext(down + ".convnext", lt);
    const std::string up = "codec.q.up." + std::to_string(s);
    // Upsampling undoes the factors in reverse. With factors 2 and 3, down.0 and down.1 use 2 and
    // 3 while up.0 and up.1 use 3 and 2.
    t.matrix(up + ".conv.weight", {lt, lt, f.downsample_factors[k - 1 - s]}, lt);
    t.bias(up + ".conv.bias", lt);
    t.convnext(up + ".convnext", lt);
  }
  t.transformer("codec.q.pre", f.quantizer_layers, lt);
  t.transformer("codec.q.post", f.quantizer_layers, lt);
  t.quantizer("codec.q.semantic.", lt, f.codebook_dim, f.semantic_codebook_size);
  // These come on top of the semantic codebook, so residual_codebooks = 2 makes three in all.
  for (uint32_t i = 0; i < f.residual_codebooks; ++i) {
    t.quantizer("codec.q.residual." + std::to_string(i) + ".", lt, f.codebook_dim, f.codebook_size);
  }
  t.matrix("codec.dec.in_conv.weight", {lt, cd, 7}, 7 * lt);
  t.bias("codec.dec.in_conv.bias", cd);
  for (size_t b = 0; b < f.decoder_rates.size(); ++b) {
    // The width halves with each block, from 8 to 4 by default. The upsampling kernel is twice the
    // rate long, and the residual units run at the halved width.
    const int64_t cin = cd >> b;
    const int64_t cout = cin / 2;
    const std::string p = "codec.dec.blk." + std::to_string(b);
    t.snake(p + ".snake", cin);
    t.matrix(p + ".up.weight", {cin, cout, 2 * int64_t{f.decoder_rates[b]}}, 2 * cin);
    t.bias(p + ".up.bias", cout);
    t.residual_units(p, cout);
  }
  // Equals the last block's output width, or decoder_dim when there are no decoder rates.
  const int64_t cf = cd >> f.decoder_rates.size();
  t.snake("codec.dec.out_snake", cf);
  t.matrix("codec.dec.out_conv.weight", {cf, 1, 7}, 7 * cf);
  t.bias("codec.dec.out_conv.bias", 1);
}

GgufWriter drama3_codec_writer(const Drama3CodecFixture& f) {
  GgufWriter w;
  w.set(key::architecture, "drama3")
      .set(key::layout, uint32_t{1})
      .set(key::required_release, "0.8.8")
      .set(key::name, "DRAMA-3 Codec Tiny")
      .set(key::file_type, f.file_type)
      .set(key::task, "synthesis")
      .set(key::sample_rate, f.sample_rate);
  // The general keys go in first, and the codec's keys and tensors follow them.
  add_drama3_codec(w, f);
  return w;
}

}  // namespace speech::fixtures
