/*
 * Builds a tiny speech synthesis model in memory as a GgufWriter: a talker, a code predictor and a
 * codec decoder, with the vocabulary and merges of the recognition fixture. The metadata is set
 * first, then the tensors are added through small helpers that choose each one's spread and
 * storage type. Both halves read the same fixture fields, so the sizes in the metadata and the
 * tensor shapes change together. The talker and the code predictor share one block layout, while
 * the codec has its own stages, whose widths follow from the fixture's upsampling rates.
 */
#include "speech/testing/qwen3_tts_fixture.h"

#include <cmath>

#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model_keys.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech::fixtures {

GgufWriter qwen3_tts_writer(const Qwen3TtsFixture& f) {
  const std::string q = "qwen3-tts.";
  const std::vector<std::string>& tokens = qwen3_asr_tokens();
  const uint32_t t = static_cast<uint32_t>(tokens.size());
  std::vector<std::string> descriptions;
  std::vector<int32_t> speakers;
  for (size_t i = 0; i < f.voices.size(); ++i) {
    descriptions.push_back("voice " + std::to_string(i));
    // Speakers count from 40 and languages from 30. With the default dialect id 50, the control
    // ids 51 to 56 and the end id 60, they are distinct and below the talker vocabulary of 64.
    // More than ten languages would run into the speaker ids, and more than ten voices into 50.
    speakers.push_back(static_cast<int32_t>(40 + i));
  }
  std::vector<int32_t> language_ids;
  for (size_t i = 0; i < f.languages.size(); ++i) language_ids.push_back(static_cast<int32_t>(30 + i));
  ModelHead head = tiny_model_head("qwen3-tts", "Qwen3-TTS Tiny", "qwen3-tts-tiny", "synthesis");
  head.general.size_label = f.size_label;
  head.general.file_type = f.file_type;
  head.speech.language_use = "steers";
  head.speech.sample_rate = 24000;
  head.speech.languages = f.languages;
  GgufWriter w;
  w.set_model_head(head)
      .set_array(key::voices, f.voices)
      .set_array(key::voice_languages, f.voice_languages)
      .set_array(key::voice_genders, f.genders)
      .set_array(key::voice_descriptions, descriptions);
  // Both decoders use the same key names under their own prefix, and the same head_dim. That width
  // is independent of the hidden size: the talker's 4 heads of 8 make 32, twice its hidden 16.
  auto decoder = [&](const std::string& p, uint32_t hidden, uint32_t heads, uint32_t kv, uint32_t layers,
                     uint32_t intermediate) {
    w.set(q + p + ".hidden_size", hidden)
        .set(q + p + ".intermediate_size", intermediate)
        .set(q + p + ".num_hidden_layers", layers)
        .set(q + p + ".num_attention_heads", heads)
        .set(q + p + ".num_key_value_heads", kv)
        .set(q + p + ".head_dim", f.head_dim)
        .set(q + p + ".rms_norm_eps", 1e-6f)
        .set(q + p + ".rope_theta", 10000.0f);
  };
  decoder("talker", f.talker_hidden, f.talker_heads, f.talker_kv_heads, f.talker_layers, f.talker_intermediate);
  decoder("code_predictor", f.predictor_hidden, f.predictor_heads, f.predictor_kv_heads, f.predictor_layers,
          f.predictor_intermediate);
  // The special text ids below are counted back from the end of the 280 tokens, from 279 for
  // tts_bos to 275 for im_end. Only the ids matter, not the texts at those places: im_start is
  // 276, where the vocabulary holds <|audio_start|>. The ids 97 and 10 are the byte symbols of "a"
  // and newline, since a byte's id is its value.
  w.set(q + "talker.vocab_size", f.talker_vocabulary)
      .set(q + "code_predictor.vocab_size", f.predictor_vocabulary)
      .set(q + "talker.num_code_groups", f.groups)
      .set(q + "talker.codec_bos_id", uint32_t{51})
      .set(q + "talker.codec_eos_token_id", f.codec_eos)
      .set(q + "talker.codec_pad_id", uint32_t{52})
      .set(q + "talker.codec_think_id", uint32_t{53})
      .set(q + "talker.codec_nothink_id", uint32_t{54})
      .set(q + "talker.codec_think_bos_id", uint32_t{55})
      .set(q + "talker.codec_think_eos_id", uint32_t{56})
      .set(q + "talker.suppressed_tokens", f.suppressed)
      .set_array(q + "tokenizer.tokens", tokens)
      .set_array(q + "tokenizer.merges", qwen3_asr_merges())
      .set(q + "text.tts_bos_token_id", t - 1)
      .set(q + "text.tts_eos_token_id", t - 2)
      .set(q + "text.tts_pad_token_id", t - 3)
      .set(q + "text.im_start_token_id", t - 4)
      .set(q + "text.im_end_token_id", t - 5)
      .set(q + "text.assistant_token_id", uint32_t{97})
      .set(q + "text.newline_token_id", uint32_t{10})
      .set_array(q + "language_ids", language_ids)
      .set_array(q + "speaker_ids", speakers)
      .set_array(q + "dialect_ids", f.dialect_ids)
      .set(q + "dialect_language", f.dialect_language)
      .set(q + "generation.min_frames", f.min_frames)
      .set(q + "generation.max_frames", f.max_frames)
      .set(q + "talker.max_position_embeddings", f.positions);
  // Used for both decoders. The code predictor has no penalty field in the fixture and gets 1.0,
  // which leaves logits unchanged.
  auto sampling = [&](const std::string& p, bool sample, float temperature, uint32_t top_k, float top_p, float penalty) {
    w.set(p + "do_sample", sample)
        .set(p + "temperature", temperature)
        .set(p + "top_k", top_k)
        .set(p + "top_p", top_p)
        .set(p + "repetition_penalty", penalty);
  };
  sampling(q + "generation.talker.", f.talker_sample, f.talker_temperature, f.talker_top_k, f.talker_top_p,
           f.talker_penalty);
  sampling(q + "generation.code_predictor.", f.predictor_sample, f.predictor_temperature, f.predictor_top_k,
           f.predictor_top_p, 1.0f);
  // The codec has as many key/value heads as attention heads, which is why attn_k and attn_v are
  // as wide as attn_q further down.
  w.set(q + "codec.latent_dim", f.latent)
      .set(q + "codec.codebook_dim", f.codebook_dim)
      .set(q + "codec.hidden_size", f.codec_hidden)
      .set(q + "codec.num_attention_heads", f.codec_heads)
      .set(q + "codec.head_dim", f.codec_head_dim)
      .set(q + "codec.num_hidden_layers", f.codec_layers)
      .set(q + "codec.sliding_window", f.window)
      .set(q + "codec.rms_norm_eps", 1e-5f)
      .set(q + "codec.rope_theta", 10000.0f)
      .set(q + "codec.num_quantizers", f.groups)
      .set(q + "codec.num_key_value_heads", f.codec_heads)
      .set_array(q + "codec.upsampling_ratios", f.ratios)
      .set_array(q + "codec.upsample_rates", f.rates);
  if (f.file_type != 0) w.set(key::quantization_version, uint32_t{2});

  NormalValues values(f.seed);
  // Weight matrices follow the file type (Q8_0 or Q4_K rows that fit its blocks, else F16);
  // codec matrices are F16 outside an F32 file; vectors stay F32.
  auto stored = [&](const std::string& name, std::vector<int64_t> shape, float scale, bool weight) {
    // The first dimension is the input width, for convolutions too, so the spread shrinks as more
    // inputs are summed.
    const std::vector<float> v = values(element_count(shape), scale / std::sqrt(static_cast<float>(shape[0])));
    // A row must fill whole blocks, of 32 values for Q8_0 and 256 for Q4_K. With the default sizes
    // a type 7 file has Q8_0 only in the talker's attn_o and ffn_down, whose rows are 32 long, and
    // a type 14 file has no Q4_K at all. A test that needs quantized rows must widen the fixture.
    const ggml_type type = f.file_type == 0                                      ? GGML_TYPE_F32
                           : weight && f.file_type == 7 && shape[0] % 32 == 0  ? GGML_TYPE_Q8_0
                           : weight && f.file_type == 14 && shape[0] % 256 == 0 ? GGML_TYPE_Q4_K
                                                                               : GGML_TYPE_F16;
    w.add_as(name, shape, v, type);
  };
  // For talker and predictor weights, which may be quantized.
  auto matrix = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
    stored(name, std::move(shape), scale, true);
  };
  // For codec weights: F16 even when the row would fit a quantized block.
  auto half = [&](const std::string& name, std::vector<int64_t> shape, float scale) {
    stored(name, std::move(shape), scale, false);
  };
  // Norms and scales pass an offset so that their values lie around 1 or 0.5; biases stay around
  // 0.
  auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
    w.add_f32(name, {n}, values(n, scale, offset));
  };
  const int64_t ht = f.talker_hidden;
  const int64_t hc = f.predictor_hidden;
  const int64_t e = f.text_width;
  matrix("talker.text_embd", {e, static_cast<int64_t>(t)}, 3.0f);
  matrix("talker.text_proj.fc1.weight", {e, e}, 1.0f);
  vec("talker.text_proj.fc1.bias", e, 0.1f);
  // The projection goes from the text width, 12, to the talker's hidden size, 16, so that text and
  // codec embeddings have the same width.
  matrix("talker.text_proj.fc2.weight", {e, ht}, 1.0f);
  vec("talker.text_proj.fc2.bias", ht, 0.1f);
  matrix("talker.codec_embd", {ht, f.talker_vocabulary}, 3.0f);
  // A zero head gives every id a logit of 0 whatever the layers before it compute. It is stored as
  // F32 for any file type.
  if (f.rigged_talker) {
    w.add_f32("talker.codec_head", {ht, f.talker_vocabulary},
              std::vector<float>(static_cast<size_t>(ht * f.talker_vocabulary), 0.0f));
  } else {
    matrix("talker.codec_head", {ht, f.talker_vocabulary}, 3.0f);
  }
  auto blocks = [&](const std::string& name, int64_t h, int64_t heads, int64_t kv, uint32_t layers, int64_t inter) {
    const int64_t hd = f.head_dim;
    for (uint32_t b = 0; b < layers; ++b) {
      const std::string p = name + ".blk." + std::to_string(b) + ".";
      vec(p + "attn_norm", h, 0.1f, 1.0f);
      vec(p + "ffn_norm", h, 0.1f, 1.0f);
      matrix(p + "attn_q", {h, heads * hd}, 1.0f);
      matrix(p + "attn_k", {h, kv * hd}, 1.0f);
      matrix(p + "attn_v", {h, kv * hd}, 1.0f);
      // Attention works at heads * head_dim and this matrix brings it back to the hidden size: 32
      // to 16 in the talker. Keys and values are narrower than queries when there are fewer
      // key/value heads, here 16 against 32.
      matrix(p + "attn_o", {heads * hd, h}, 1.0f);
      vec(p + "attn_q_norm", hd, 0.1f, 1.0f);
      vec(p + "attn_k_norm", hd, 0.1f, 1.0f);
      matrix(p + "ffn_gate", {h, inter}, 1.0f);
      matrix(p + "ffn_up", {h, inter}, 1.0f);
      matrix(p + "ffn_down", {inter, h}, 1.0f);
    }
    vec(name + ".norm", h, 0.1f, 1.0f);
  };
  blocks("talker", ht, f.talker_heads, f.talker_kv_heads, f.talker_layers, f.talker_intermediate);
  blocks("cp", hc, f.predictor_heads, f.predictor_kv_heads, f.predictor_layers, f.predictor_intermediate);
  // One table and one head for each code group but the first, which the talker's own codec tensors
  // cover: two each for 3 groups. The tables have the talker's width and the heads the
  // predictor's. Writing i + 1 < groups keeps the unsigned count from wrapping at 0 groups.
  for (uint32_t i = 0; i + 1 < f.groups; ++i) matrix("cp.codec_embd." + std::to_string(i), {ht, f.predictor_vocabulary}, 3.0f);
  for (uint32_t i = 0; i + 1 < f.groups; ++i) matrix("cp.head." + std::to_string(i), {hc, f.predictor_vocabulary}, 3.0f);
  // The projection exists only when the widths differ; with equal widths the file has no
  // cp.in_proj tensors.
  if (ht != hc) {
    matrix("cp.in_proj.weight", {ht, hc}, 1.0f);
    vec("cp.in_proj.bias", hc, 0.1f);
  }
  const int64_t l = f.latent;
  const int64_t b = f.codebook_dim;
  const int64_t k = f.codebook_entries;
  const int64_t hx = f.codec_hidden;
  const int64_t att = static_cast<int64_t>(f.codec_heads) * f.codec_head_dim;
  const int64_t ci = f.codec_intermediate;
  std::vector<int64_t> widths = {f.decoder_width};
  // Every rate halves the channels, so the list has one entry more than there are rates: 8, 4, 2
  // for two rates. The starting width must be divisible by two that many times, or the integer
  // division rounds down and may reach 0.
  for (size_t j = 0; j < f.rates.size(); ++j) widths.push_back(widths.back() / 2);
  const int64_t cn = widths.back();
  // Codebook vectors have half of codebook_dim, 4 of 8, and the output projection widens them to
  // the full size. The first codebook has its own projection; the remaining groups - 1 share the
  // one named rest.
  w.add_f32("codec.vq.first.codebook.0", {b / 2, k}, values(b / 2 * k, 1.0f));
  w.add_f32("codec.vq.first.out_proj", {b / 2, b}, values(b / 2 * b, 0.5f));
  w.add_f32("codec.vq.rest.out_proj", {b / 2, b}, values(b / 2 * b, 0.5f));
  // Convolution shapes here read input channels, output channels, kernel length.
  half("codec.pre_conv.weight", {b, l, 3}, 0.8f);
  vec("codec.pre_conv.bias", l, 0.1f);
  half("codec.tf.in_proj.weight", {l, hx}, 1.0f);
  vec("codec.tf.in_proj.bias", hx, 0.1f);
  half("codec.tf.out_proj.weight", {hx, l}, 1.0f);
  vec("codec.tf.out_proj.bias", l, 0.1f);
  vec("codec.tf.norm", hx, 0.1f, 1.0f);
  half("codec.dec.in_conv.weight", {l, f.decoder_width, 7}, 0.5f);
  vec("codec.dec.in_conv.bias", f.decoder_width, 0.1f);
  vec("codec.dec.out_snake.alpha", cn, 0.2f, 1.0f);
  vec("codec.dec.out_snake.inv_beta", cn, 0.2f, 0.5f);
  // A single output channel: the waveform.
  half("codec.dec.out_conv.weight", {cn, 1, 7}, 0.5f);
  vec("codec.dec.out_conv.bias", 1, 0.05f);
  for (uint32_t i = 0; i + 1 < f.groups; ++i) {
    w.add_f32("codec.vq.rest.codebook." + std::to_string(i), {b / 2, k}, values(b / 2 * k, 1.0f));
  }
  for (uint32_t i = 0; i < f.codec_layers; ++i) {
    const std::string p = "codec.tf.blk." + std::to_string(i) + ".";
    vec(p + "attn_norm", hx, 0.1f, 1.0f);
    vec(p + "ffn_norm", hx, 0.1f, 1.0f);
    half(p + "attn_q", {hx, att}, 1.0f);
    half(p + "attn_k", {hx, att}, 1.0f);
    half(p + "attn_v", {hx, att}, 1.0f);
    half(p + "attn_o", {att, hx}, 1.0f);
    // The two scale vectors of a block have one factor per hidden channel, around 0.5.
    vec(p + "attn_scale", hx, 0.1f, 0.5f);
    half(p + "ffn_gate", {hx, ci}, 1.0f);
    half(p + "ffn_up", {hx, ci}, 1.0f);
    half(p + "ffn_down", {ci, hx}, 1.0f);
    vec(p + "ffn_scale", hx, 0.1f, 0.5f);
  }
  for (size_t j = 0; j < f.ratios.size(); ++j) {
    const std::string p = "codec.up." + std::to_string(j) + ".";
    // The kernel is as long as the ratio, so one entry in f.ratios sets both the metadata and this
    // shape.
    half(p + "tconv.weight", {l, l, f.ratios[j]}, 0.8f);
    vec(p + "tconv.bias", l, 0.1f);
    // One filter of 7 taps per channel, without mixing channels; that is left to pw1 and pw2,
    // which widen to four times the width and back. These values go straight to F32, so their
    // scale isn't divided by the root of the width.
    w.add_f32(p + "dwconv.weight", {l, 7}, values(l * 7, 0.3f));
    vec(p + "dwconv.bias", l, 0.1f);
    vec(p + "norm.weight", l, 0.1f, 1.0f);
    vec(p + "norm.bias", l, 0.1f);
    half(p + "pw1.weight", {l, 4 * l}, 1.0f);
    vec(p + "pw1.bias", 4 * l, 0.1f);
    half(p + "pw2.weight", {4 * l, l}, 1.0f);
    vec(p + "pw2.bias", l, 0.1f);
    vec(p + "gamma", l, 0.1f, 0.5f);
  }
  // Block j goes from widths[j] to widths[j + 1]: 8 to 4, then 4 to 2 by default.
  for (size_t j = 0; j < f.rates.size(); ++j) {
    const std::string p = "codec.dec.blk." + std::to_string(j) + ".";
    const int64_t in = widths[j];
    const int64_t out = widths[j + 1];
    // This activation has the input width because it comes before the upsampling; those in the
    // residual units have the output width.
    vec(p + "snake.alpha", in, 0.2f, 1.0f);
    vec(p + "snake.inv_beta", in, 0.2f, 0.5f);
    // Here the kernel is twice the rate, unlike in the codec.up stages, so a rate of 2 gives a
    // length of 4.
    half(p + "tconv.weight", {in, out, 2 * f.rates[j]}, 0.8f);
    vec(p + "tconv.bias", out, 0.1f);
    // The three residual units keep the channel count, so that each one's result can be added to
    // its input.
    for (int r = 0; r < 3; ++r) {
      const std::string u = p + "res." + std::to_string(r) + ".";
      vec(u + "snake1.alpha", out, 0.2f, 1.0f);
      vec(u + "snake1.inv_beta", out, 0.2f, 0.5f);
      half(u + "conv1.weight", {out, out, 7}, 0.5f);
      vec(u + "conv1.bias", out, 0.1f);
      vec(u + "snake2.alpha", out, 0.2f, 1.0f);
      vec(u + "snake2.inv_beta", out, 0.2f, 0.5f);
      half(u + "conv2.weight", {out, out, 1}, 0.5f);
      vec(u + "conv2.bias", out, 0.1f);
    }
  }
  return w;
}

}  // namespace speech::fixtures
