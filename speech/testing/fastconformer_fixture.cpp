/*
 * Builds a tiny FastConformer model as a GgufWriter: first the metadata keys, then tensors filled
 * with seeded random values. The piece list sets the vocabulary size, and from it follow the blank
 * id, the embedding rows and the joint's output width, so keys and shapes agree. Random tensors
 * draw from one shared generator in the order they are added, so adding, dropping or resizing a
 * tensor changes the values of those drawn after it. The finished writer is returned by value, so
 * a caller can still change it.
 */
#include "speech/testing/fastconformer_fixture.h"

#include <cmath>
#include <random>

#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model_keys.h"

namespace speech::fixtures {

const std::vector<std::string>& fastconformer_pieces() {
  // A piece's id is its position, so <unk> must stay first to match the unknown_id of 0 written
  // below. The literal before "a" is split because a hex escape takes every hex digit that
  // follows, and \x81a would be read as one escape.
  static const std::vector<std::string> pieces = {
      "<unk>", "\xE2\x96\x81hello", "\xE2\x96\x81world", "s", "\xE2\x96\x81", ",", ".", "\xE2\x96\x81the",
      "ing", "\xE2\x96\x81" "a", "\xE3\x80\x82", "\xE2\x96\x81to"};
  return pieces;
}

// Extra pieces go at the end, so the ids of the fixed ones hold. The blank id does move: 12 with
// no extras, 17 with five.
std::vector<std::string> fastconformer_pieces(uint32_t extra) {
  std::vector<std::string> pieces = fastconformer_pieces();
  for (uint32_t i = 0; i < extra; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  return pieces;
}

namespace {

// Each stage halves the width and rounds up: 16 becomes 8, then 4, and 5 becomes 3.
int64_t halved(int64_t width, int stages) {
  for (int i = 0; i < stages; ++i) width = (width - 1) / 2 + 1;
  return width;
}

}  // namespace

GgufWriter fastconformer_writer(const FastConformerFixture& f) {
  const std::string k = "fastconformer.";
  const std::vector<std::string> pieces = fastconformer_pieces(f.extra_pieces);
  const int64_t blank = static_cast<int64_t>(pieces.size());
  ModelHead head = tiny_model_head("fastconformer", f.name, "fastconformer-tiny", "recognition");
  head.layout = f.layout;
  head.general.size_label = "100K";
  head.general.license = "cc-by-4.0";
  head.general.file_type = f.file_type;
  head.speech.language_use = "checked";
  head.speech.sample_rate = f.sample_rate;
  head.speech.languages = {"en"};
  GgufWriter w;
  w.set_model_head(head)
      .set(k + "frontend.n_fft", f.n_fft)
      .set(k + "frontend.n_mels", f.n_mels)
      .set(k + "frontend.hop_length", f.hop)
      .set(k + "frontend.preemphasis", f.preemphasis)
      .set(k + "frontend.log_guard", 5.96e-8f)
      .set(k + "frontend.std_guard", 1e-5f)
      .set(k + "encoder.d_model", f.d_model)
      .set(k + "encoder.num_heads", f.heads)
      .set(k + "encoder.conv_kernel", f.kernel)
      .set(k + "encoder.norm_eps", 1e-5f)
      .set(k + "encoder.pos_base", 10000.0f)
      .set(k + "encoder.xscale", f.xscale)
      .set(k + "encoder.ff_factor", f.ff_factor)
      .set(k + "encoder.attention", f.attention);
  // The context and global token keys are written for local attention only.
  if (f.attention == "rel_pos_local_attn") {
    w.set(k + "encoder.attention_context", f.attention_context).set(k + "encoder.global_tokens", f.global_tokens);
  }
  w.set(k + "encoder.subsampling_factor", f.subsampling)
      .set(k + "encoder.use_bias", f.use_bias)
      .set(k + "encoder.num_layers", f.layers)
      .set(k + "decoder.kind", f.kind)
      .set(k + "decoder.blank_id", static_cast<uint32_t>(blank));
  // The decoder keys depend on the kind, and for rnnt also on the layout: max_symbols is written
  // from layout 2 on, while tdt gets it in any layout.
  if (f.kind == "tdt") {
    w.set_array(k + "decoder.tdt.durations", f.durations).set(k + "decoder.tdt.max_symbols", f.max_symbols);
  } else if (f.layout >= 2) {
    w.set(k + "decoder.rnnt.beam_size", f.beam_size)
        .set(k + "decoder.rnnt.score_norm", f.score_norm)
        .set(k + "decoder.rnnt.max_target_ratio", f.max_target_ratio)
        .set(k + "decoder.rnnt.max_symbols", f.max_symbols);
  } else {
    w.set(k + "decoder.rnnt.beam_size", f.beam_size)
        .set(k + "decoder.rnnt.score_norm", f.score_norm)
        .set(k + "decoder.rnnt.max_target_ratio", f.max_target_ratio);
  }
  w.set(k + "decoder.prediction_layers", f.prediction_layers)
      .set_array(k + "segment.separators", std::vector<std::string>{".", "?", "..."})
      .set_array(k + "segment.breaks", std::vector<std::string>{"\xE3\x80\x82"})
      .set_array(k + "tokenizer.tokens", pieces)
      .set(k + "tokenizer.unknown_id", uint32_t{0})
      .set(k + "tokenizer.unknown_surface", "\xE2\x81\x87")
      .set(k + "tokenizer.strip_leading_space", true)
      .set_array(k + "tokenizer.punctuation", std::vector<std::string>{",", ".", "\xE3\x80\x82"});
  if (f.file_type != 0) w.set(key::quantization_version, uint32_t{2});

  // The same seed and settings repeat the same weights, though std::normal_distribution may give
  // other values under another standard library.
  std::mt19937 random(f.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto values = [&](int64_t count, float scale) {
    std::vector<float> v(static_cast<size_t>(count));
    for (float& x : v) x = normal(random) * scale;
    return v;
  };
  const ggml_type weight_type = f.file_type == 1 ? GGML_TYPE_F16 : f.file_type == 7 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
  auto weight = [&](const std::string& name, int64_t in, int64_t out, std::vector<float> v) {
    // Rows that do not fit the blocks are F16.
    const bool fits = weight_type == GGML_TYPE_F32 || in % ggml_blck_size(weight_type) == 0;
    w.add_as(name, {in, out}, v, fits ? weight_type : GGML_TYPE_F16);
  };
  // The spread shrinks with the square root of the input width, so sums over wide rows don't grow
  // with it: 0.3 / 4 * 2 = 0.15 for 16 inputs.
  auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
    weight(name, in, out, values(in * out, f.weight_scale / std::sqrt(static_cast<float>(in)) * 2.0f));
  };
  auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
    std::vector<float> v = values(n, scale);
    for (float& x : v) x += offset;
    w.add_f32(name, {n}, v);
  };

  int stages = 0;
  // Counts the halvings, so the factor should be a power of two; 4 gives two stages.
  for (uint32_t s = f.subsampling; s > 1; s /= 2) ++stages;
  const int64_t d = f.d_model;
  const int64_t nc = f.channels;
  const int64_t p = f.prediction_width;
  const int64_t j = f.joint;
  // One output per piece, one for blank, and for tdt one per duration: 12 + 1 + 5 = 18 by default,
  // 13 for rnnt.
  const int64_t outputs = blank + 1 + (f.kind == "tdt" ? static_cast<int64_t>(f.durations.size()) : 0);
  const int64_t bins = f.n_fft / 2 + 1;

  std::vector<float> window(f.window);
  for (size_t i = 0; i < window.size(); ++i) {
    // A periodic Hann window: it divides by the length, not the length less one, so 48 samples
    // start at 0 and peak at index 24.
    window[i] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / static_cast<float>(f.window));
  }
  w.add_f32("frontend.window", {f.window}, window);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  std::vector<float> bank(static_cast<size_t>(bins * f.n_mels), 0.0f);
  for (int64_t m = 0; m < f.n_mels; ++m) {
    if (m == 3) continue;  // one silent filter
    // Filter m covers up to five bins from 2m, cut at the last one: with 33 bins, filter 15 gets
    // bins 30 to 32.
    for (int64_t b = m * 2; b < std::min(bins, m * 2 + 5); ++b) bank[static_cast<size_t>(m * bins + b)] = uniform(random);
  }
  w.add_f32("frontend.filterbank", {bins, f.n_mels}, bank);
  w.add_f32("sub.conv.0.weight", {3, 3, 1, nc}, values(9 * nc, 0.4f));
  vec("sub.conv.0.bias", nc, 0.1f);
  // The input is the channels times the mel width left after all stages, 4 * 4 = 16 by default.
  matrix("sub.out.weight", nc * halved(f.n_mels, stages), d);
  vec("sub.out.bias", d, 0.1f);
  matrix("pred.embed.weight", p, blank + 1);
  matrix("joint.enc.weight", d, j);
  vec("joint.enc.bias", j, 0.1f);
  matrix("joint.pred.weight", p, j);
  vec("joint.pred.bias", j, 0.1f);
  {
    std::vector<float> out = values(j * outputs, 0.5f * f.joint_out_scale);
    weight("joint.out.weight", j, outputs, out);
    std::vector<float> bias = values(outputs, 0.2f);
    // Rigging is added after the draw, so it leaves other weights unchanged. Each index must be
    // below outputs; index 12 is blank by default.
    for (const auto& [index, value] : f.rigged) bias[static_cast<size_t>(index)] += value;
    w.add_f32("joint.out.bias", {outputs}, bias);
  }
  // Stage 0 is the plain convolution added above, so the depthwise and pointwise pairs start at 1.
  for (int s = 1; s < stages; ++s) {
    const std::string n = "sub.conv." + std::to_string(s) + ".";
    w.add_f32(n + "dw.weight", {3, 3, 1, nc}, values(9 * nc, 0.4f));
    vec(n + "dw.bias", nc, 0.1f);
    matrix(n + "pw.weight", nc, nc);
    vec(n + "pw.bias", nc, 0.1f);
  }
  const int64_t dh = d / f.heads;
  for (uint32_t i = 0; i < f.layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    for (const char* norm : {"ff1_norm", "ff2_norm", "attn_norm", "conv_norm", "out_norm"}) {
      // Norm weights are centred on 1, so they scale their input only slightly.
      vec(b + norm + ".weight", d, 0.1f, 1.0f);
      vec(b + norm + ".bias", d, 0.1f);
    }
    matrix(b + "attn_pos.weight", d, d);
    // Holds d values shaped as dh by heads, so d_model must be divisible by heads.
    w.add_f32(b + "attn_pos_bias_u", {dh, f.heads}, values(d, 0.2f));
    w.add_f32(b + "attn_pos_bias_v", {dh, f.heads}, values(d, 0.2f));
    w.add_f32(b + "conv_dw.weight", {f.kernel, d}, values(f.kernel * d, 0.3f));
    vec(b + "conv_dw.bias", d, 0.1f);
    matrix(b + "ff1_up.weight", d, f.ff);
    matrix(b + "ff1_down.weight", f.ff, d);
    matrix(b + "ff2_up.weight", d, f.ff);
    matrix(b + "ff2_down.weight", f.ff, d);
    for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_out", "conv_pw1_a", "conv_pw1_gate", "conv_pw2"}) {
      matrix(b + name + ".weight", d, d);
    }
  }
  // Biases have their own loop after all the blocks, so switching use_bias leaves the block
  // weights as they were and changes only the LSTM values drawn later.
  if (f.use_bias) {
    for (uint32_t i = 0; i < f.layers; ++i) {
      const std::string b = "blk." + std::to_string(i) + ".";
      vec(b + "ff1_up.bias", f.ff, 0.1f);
      vec(b + "ff1_down.bias", d, 0.1f);
      vec(b + "ff2_up.bias", f.ff, 0.1f);
      vec(b + "ff2_down.bias", d, 0.1f);
      for (const char* name : {"attn_q", "attn_k", "attn_v", "attn_out", "conv_pw1_a", "conv_pw1_gate", "conv_pw2"}) {
        vec(b + name + ".bias", d, 0.1f);
      }
    }
  }
  for (uint32_t r = 0; r < f.prediction_layers; ++r) {
    const std::string n = "pred.lstm." + std::to_string(r) + ".";
    // The four LSTM gates are stacked in one matrix, hence 4 * p outputs.
    matrix(n + "ih.weight", p, 4 * p);
    matrix(n + "hh.weight", p, 4 * p);
    vec(n + "bias", 4 * p, 0.2f);
  }
  return w;
}

}  // namespace speech::fixtures
