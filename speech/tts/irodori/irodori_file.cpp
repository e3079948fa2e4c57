/*
 * Tells the loader what a valid Irodori-TTS model file or voice file contains. For a model, the
 * keys are read and checked into a config first, and the list of expected tensors is then derived
 * from it, so a width is used only after the checks on it have passed. A few widths have no key
 * and are taken from the shapes of the file's own tensors. A voice file is checked against the
 * model it is to speak with. Older files first get the keys they lack from the upgrade functions,
 * since the readers ask for the current set. The two Layout builders at the end tie these
 * functions together.
 */
#include "speech/tts/irodori/irodori_file.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"

namespace speech {
namespace {

// The error messages below spell this prefix out in full, so a change here has to be made in them
// too.
const std::string k = "irodori-tts.";
const std::string vk = "irodori-tts-voice.";
// The largest 32-bit signed integer, used as the limit for the widths that the encoder's chain
// reaches.
constexpr int64_t max_width = 2147483647;

// Built on the first call and shared by each tensor spec after that, which also avoids depending
// on the order in which globals are initialised.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
// Lists the types a weight may be stored in, each with its release. A tensor declared through f32
// below cannot take the quantized ones.
const Storage& weight_storage() {
  static const Storage storage = storage_release_map({{GGML_TYPE_F32, "0.8.0"}, {GGML_TYPE_F16, "0.8.0"},
                                                      {GGML_TYPE_Q8_0, "0.8.0"}, {GGML_TYPE_Q6_K, "0.8.0"},
                                                      {GGML_TYPE_Q5_K, "0.8.0"}, {GGML_TYPE_Q4_K, "0.8.0"}});
  return storage;
}

// For the large matrices, which may be quantized. Norms, biases, the codec and a few small
// projections such as dit.in_proj.weight go through f32 instead.
TensorSpec weight(std::string name, std::vector<int64_t> widths) {
  return tensor_entry(std::move(name), widths, weight_storage());
}
TensorSpec f32(std::string name, std::vector<int64_t> widths) {
  return tensor_entry(std::move(name), widths, f32_storage());
}

// The isfinite test turns away infinity, which would pass v > 0; NaN fails both.
bool finite_positive(float v) { return std::isfinite(v) && v > 0; }

// The keys in the order they are checked; the settings reader runs the same reading on a file
// that has passed.
IrodoriConfig read_keys(const ModelFile& file) {
  IrodoriConfig c;
  check_speech_keys(file, "synthesis", "checked");
  c.sample_rate = static_cast<uint32_t>(file.get_size(key::sample_rate));
  // Anything but meanflow becomes rf_velocity, so a third flow added to the list would need its
  // own case here.
  c.flow = file.get_choice(k + "flow", {"meanflow", "rf_velocity"}) == "meanflow" ? IrodoriFlow::meanflow
                                                                                   : IrodoriFlow::rf_velocity;
  c.latent_dim = file.get_size(k + "latent_dim");
  c.norm_eps = file.get_f32(k + "norm_eps");
  c.rope_theta = file.get_f32(k + "rope_theta");
  IrodoriTextConfig& t = c.text;
  t.backbone = file.get_choice(k + "text.backbone", {"modernbert", "t5gemma2"}) == "t5gemma2"
                   ? IrodoriBackbone::t5gemma2
                   : IrodoriBackbone::modernbert;
  t.hidden = file.get_size(k + "text.hidden_size");
  t.heads = file.get_size(k + "text.num_heads");
  t.dim = file.get_size(k + "text.dim");
  // The two backbones describe their heads differently. t5gemma2 gives the head width and the
  // number of key and value heads as keys, while modernbert derives them from the hidden size.
  // Both branches fill kv_heads and head_dim, so later code need not ask which one ran.
  if (t.backbone == IrodoriBackbone::t5gemma2) {
    t.kv_heads = file.get_size(k + "text.num_kv_heads");
    t.head_dim = file.get_size(k + "text.head_dim");
    // Each key and value head serves a whole number of query heads: 8 heads with 4 key and value
    // heads share two to one, and 8 with 3 is refused.
    require_in_file(t.head_dim % 2 == 0 && t.heads % t.kv_heads == 0, file,
                    "irodori-tts.text.head_dim is odd, which RoPE turns in pairs, or irodori-tts.text.num_heads is "
                    "not a multiple of irodori-tts.text.num_kv_heads");
    t.window_before = file.get_u32(k + "text.window_before");
    t.window_after = file.get_u32(k + "text.window_after");
    t.eoi_id = file.get_u32(k + "text.eoi_id");
    t.rope_scale_global = file.get_f32(k + "text.rope_scale_global");
    t.query_pre_attn_scalar = file.get_f32(k + "text.query_pre_attn_scalar");
    require_in_file(finite_positive(t.rope_scale_global) && finite_positive(t.query_pre_attn_scalar), file,
                    "irodori-tts.text.rope_scale_global or irodori-tts.text.query_pre_attn_scalar is not finite and "
                    "above 0");
  } else {
    require_even_head_width(file, k + "text.hidden_size", t.hidden, k + "text.num_heads", t.heads);
    t.window = file.get_u32(k + "text.window");
    // Every query head has its own key and value head in this backbone. The division below is
    // exact because the check above has passed.
    t.kv_heads = t.heads;
    t.head_dim = t.hidden / t.heads;
  }
  t.max_tokens = file.get_u32(k + "text.max_tokens");
  t.norm_eps = file.get_f32(k + "text.norm_eps");
  t.rope_theta_global = file.get_f32(k + "text.rope_theta_global");
  t.rope_theta_local = file.get_f32(k + "text.rope_theta_local");
  t.layers = file.get_count(k + "text.num_layers");
  t.layer_global = file.get_i32_array(k + "text.layer_global");
  // A model of 4 layers with 3 entries is refused here, before anything looks up an entry by its
  // layer.
  require_in_file(static_cast<int64_t>(t.layer_global.size()) == t.layers, file,
                  "irodori-tts.text.layer_global does not have one entry per layer");

  c.speaker_dim = file.get_size(k + "speaker.dim");
  c.speaker_heads = file.get_size(k + "speaker.num_heads");
  require_even_head_width(file, k + "speaker.dim", c.speaker_dim, k + "speaker.num_heads", c.speaker_heads);
  c.patch_size = file.get_size(k + "speaker.patch_size");
  c.speaker_layers = file.get_count(k + "speaker.num_layers");
  c.duration_layers = file.get_count(k + "duration.num_layers");
  c.dit_dim = file.get_size(k + "dit.dim");
  c.dit_heads = file.get_size(k + "dit.num_heads");
  require_even_head_width(file, k + "dit.dim", c.dit_dim, k + "dit.num_heads", c.dit_heads);
  c.timestep_dim = file.get_size(k + "dit.timestep_dim");
  c.dit_layers = file.get_count(k + "dit.num_layers");
  c.null_speaker = file.get_bool(k + "duration.null_speaker");
  // Read even without caption conditioning, because duration.null_caption and the duration blocks'
  // caption_mod weights have this width in every file.
  c.caption_dim = file.get_size(k + "caption.dim");
  c.caption_condition = file.get_bool(k + "caption_condition");
  if (c.caption_condition) c.caption_max_tokens = file.get_size(k + "caption.max_tokens");
  c.default_steps = file.get_size(k + "sampler.default_steps");
  // Only rf_velocity files carry guidance defaults. For meanflow the keys are not asked for and
  // c.guidance stays unset, and the caption scale is asked for only when the model takes captions.
  if (c.flow == IrodoriFlow::rf_velocity) {
    IrodoriGuidanceDefaults g;
    g.cfg_text = file.get_f32(k + "sampler.cfg_text");
    g.cfg_speaker = file.get_f32(k + "sampler.cfg_speaker");
    g.cfg_min_t = file.get_f32(k + "sampler.cfg_min_t");
    g.cfg_max_t = file.get_f32(k + "sampler.cfg_max_t");
    g.speaker_kv_min_t = file.get_f32(k + "sampler.speaker_kv_min_t");
    if (c.caption_condition) g.cfg_caption = file.get_f32(k + "sampler.cfg_caption");
    c.guidance = g;
  }
  c.min_seconds = file.get_f32(k + "length.min_seconds");
  c.max_seconds = file.get_f32(k + "length.max_seconds");
  c.min_speed = file.get_f32(k + "length.min_speed");
  c.max_speed = file.get_f32(k + "length.max_speed");
  // Comparisons with NaN are false, so a NaN bound fails without a test of its own. Checking only
  // the upper bounds for infinity is enough, since a lower bound may not exceed its upper one.
  require_in_file(c.min_seconds > 0 && c.max_seconds >= c.min_seconds && std::isfinite(c.max_seconds) &&
                      c.min_speed > 0 && c.max_speed >= c.min_speed && std::isfinite(c.max_speed),
                  file, "the bounds of irodori-tts.length are not finite, above 0 and in order");
  c.reference_max_seconds = file.get_f32(k + "reference.max_seconds");
  c.reference_lufs = file.get_f32(k + "reference.lufs");
  c.tail_window = file.get_u32(k + "tail.window");
  c.tail_std_threshold = file.get_f32(k + "tail.std_threshold");
  c.tail_mean_threshold = file.get_f32(k + "tail.mean_threshold");

  // The pieces are read here only to be counted. The count is also the number of rows that
  // text.embd must have.
  const int64_t v = static_cast<int64_t>(file.get_string_array(k + "tokenizer.tokens").size());
  c.vocabulary = v;
  // Piece ids run from 0 to v - 1. The arrays hold signed numbers, so the lower end needs a test
  // as well; the ids read with get_u32 below need only the upper one.
  auto in_pieces = [v](int64_t id) { return id >= 0 && id < v; };
  c.tokenizer = file.get_choice(k + "tokenizer.model", {"unigram", "bpe"}) == "bpe" ? IrodoriTokenizerModel::bpe
                                                                                    : IrodoriTokenizerModel::unigram;
  // A bpe tokenizer is defined by its merges and a unigram one by a score for each piece, so only
  // the arrays of the chosen model are required.
  if (c.tokenizer == IrodoriTokenizerModel::bpe) {
    const std::vector<int32_t> left = file.get_i32_array(k + "tokenizer.merges_left");
    const std::vector<int32_t> right = file.get_i32_array(k + "tokenizer.merges_right");
    require_in_file(left.size() == right.size(), file,
                    "irodori-tts.tokenizer.merges_left and merges_right do not have one piece each per merge");
    bool pieces = true;
    // Stops at the first pair that holds a bad id. The sizes were compared before, so right[i]
    // exists for each i, and an empty list of merges passes.
    for (size_t i = 0; pieces && i < left.size(); ++i) pieces = in_pieces(left[i]) && in_pieces(right[i]);
    require_in_file(pieces, file, "a merge of the tokenizer is not of pieces");
  } else {
    const std::vector<double> scores = file.get_f64_array(k + "tokenizer.scores");
    require_in_file(static_cast<int64_t>(scores.size()) == v, file,
                    "irodori-tts.tokenizer.scores does not have one score per piece");
  }
  for (int32_t id : file.get_i32_array(k + "tokenizer.added_ids")) {
    require_in_file(in_pieces(id), file, "an added token is not a piece");
  }
  const char* not_a_piece = "the tokenizer's <s> or unknown piece is not a piece";
  c.bos_id = file.get_u32(k + "tokenizer.bos_id");
  // With no pieces at all v is 0 and no id can pass, so a file with an empty vocabulary is refused
  // here.
  require_in_file(c.bos_id < v, file, not_a_piece);
  c.unknown_id = file.get_u32(k + "tokenizer.unknown_id");
  require_in_file(c.unknown_id < v, file, not_a_piece);

  // The hop has to be read before the strides, since both lists are checked against it.
  c.hop_length = file.get_u32(k + "codec.hop_length");
  c.encoder_rates = read_codec_rates(file, k + "codec.encoder_rates", c.hop_length);
  c.decoder_rates = read_codec_rates(file, k + "codec.decoder_rates", c.hop_length);
  c.codec_sha256 = file.get_string(k + "codec.sha256");
  // 32 bytes written in hexadecimal take 64 characters. Voices made of recordings are matched to
  // the model by this string.
  require_in_file(c.codec_sha256.size() == 64, file, "irodori-tts.codec.sha256 is not a SHA-256 in hexadecimal");

  // The widths that the keys do not give, then the codec's chains of widths.
  t.ffn = file.dimension(t.backbone == IrodoriBackbone::t5gemma2 ? "text.blk.0.ffn_gate" : "text.blk.0.ffn_act", 1);
  t.residual = file.dimension("text.proj.res_up.weight", 1);
  c.speaker_ffn = file.dimension("speaker.blk.0.ffn_gate", 1);
  c.duration_dim = file.dimension("duration.in_proj.weight", 1);
  c.dit_ffn = file.dimension("dit.blk.0.ffn_gate", 1);
  c.adapter_rank = file.dimension("dit.blk.0.attn_ada.shift.down", 1);
  c.encoder_in = file.dimension("codec.enc.conv_in.weight", 1);
  c.encoder_out = file.dimension("codec.enc.conv_out.weight", 1);
  c.decoder_in = file.dimension("codec.dec.conv_in.weight", 1);
  // The chain holds one width more than there are strides, and each block doubles it: 64 with two
  // strides gives 64, 128, 256.
  c.encoder_widths = {c.encoder_in};
  for (int32_t r : c.encoder_rates) {
    // A block's tensors are up to r * w and 2 * w wide. Strides are at least 2, so w <= max_width
    // / r bounds both, and the division keeps the test itself from overflowing.
    require_in_file(c.encoder_widths.back() <= max_width / r, file,
                    "codec.enc.conv_in.weight has " + std::to_string(c.encoder_in) +
                        " outputs, which the encoder's blocks widen past any tensor's");
    c.encoder_widths.push_back(2 * c.encoder_widths.back());
  }
  c.decoder_widths = {c.decoder_in};
  for (size_t i = 0; i < c.decoder_rates.size(); ++i) {
    // Tested before each halving, since an odd width would be cut short without notice: 12 with
    // two strides gives 12, 6, 3, while 6 with two strides is refused at 3. The last width may be
    // odd.
    require_in_file(c.decoder_widths.back() % 2 == 0, file,
                    "codec.dec.conv_in.weight has " + std::to_string(c.decoder_in) +
                        " outputs, which the decoder's blocks cannot each halve");
    c.decoder_widths.push_back(c.decoder_widths.back() / 2);
  }
  return c;
}

// Takes the config by reference to fill in caption_residual, the one width read from a shape here
// and not in read_keys.
std::vector<TensorSpec> tensor_list(const ModelFile& file, IrodoriConfig& c) {
  const IrodoriTextConfig& t = c.text;
  const int64_t h = t.hidden, v = c.vocabulary, z = c.latent_dim, s = c.speaker_dim, d = c.duration_dim;
  const int64_t e = c.dit_dim, cd = c.caption_dim;
  // These tensors are in every file, whichever backbone, flow or conditioning it has. The speaker
  // network reads patch_size latent frames joined into one vector, hence the input width
  // patch_size * z.
  std::vector<TensorSpec> list = {
      weight("text.embd", {h, v}),
      f32("text.final_norm", {h}),
      weight("speaker.in_proj.weight", {c.patch_size * z, s}),
      f32("speaker.in_proj.bias", {s}),
      f32("speaker.norm", {s}),
      weight("duration.in_proj.weight", {t.dim, d}),
      f32("duration.in_proj.bias", {d}),
      f32("duration.out_norm", {d}),
      f32("duration.out_proj.weight", {d, 1}),
      f32("duration.out_proj.bias", {1}),
      f32("duration.null_caption", {cd}),
      f32("dit.in_proj.weight", {z, e}),
      f32("dit.in_proj.bias", {e}),
      f32("dit.out_norm", {e}),
      weight("dit.out_proj.weight", {e, z}),
      f32("dit.out_proj.bias", {z}),
  };
  add_projection_specs(list, "text.", h, t.residual, t.dim);
  if (c.caption_condition) {
    // Asked for only with caption conditioning, because the tensor it is measured on is not
    // expected otherwise. Both projections start from the text model's hidden width h.
    c.caption_residual = file.dimension("caption.proj.res_up.weight", 1);
    add_projection_specs(list, "caption.", h, c.caption_residual, cd);
  }

  if (t.backbone == IrodoriBackbone::t5gemma2) {
    // The heads together need not be as wide as the hidden size. With h 640, 4 heads of 256 and
    // one key and value head, attn_q is 640 to 1024 and attn_k 640 to 256.
    const int64_t hd = t.head_dim;
    list.push_back(f32("text.embd_eoi", {h}));
    add_block_specs(list, "text.blk.", static_cast<int>(t.layers),
                    {f32("attn_norm", {h}), weight("attn_q", {h, hd * t.heads}), weight("attn_k", {h, hd * t.kv_heads}),
                     weight("attn_v", {h, hd * t.kv_heads}), f32("attn_q_norm", {hd}), f32("attn_k_norm", {hd}),
                     weight("attn_out", {hd * t.heads, h}), f32("attn_post_norm", {h}), f32("ffn_norm", {h}),
                     weight("ffn_gate", {h, t.ffn}), weight("ffn_up", {h, t.ffn}), weight("ffn_down", {t.ffn, h}),
                     f32("ffn_post_norm", {h})});
  } else {
    list.push_back(f32("text.embd_norm", {h}));
    add_block_specs(list, "text.blk.", static_cast<int>(t.layers),
                    {weight("attn_q", {h, h}), weight("attn_k", {h, h}), weight("attn_v", {h, h}),
                     weight("attn_out", {h, h}), f32("ffn_norm", {h}), weight("ffn_act", {h, t.ffn}),
                     weight("ffn_gate", {h, t.ffn}), weight("ffn_down", {t.ffn, h})});
    // The first block reads the embedding's own norm instead.
    for (int64_t i = 1; i < t.layers; ++i) list.push_back(f32(irodori_block_name("text.blk.", i, "attn_norm"), {h}));
  }

  // Exact, since read_keys checked the split. The norms of queries and keys hold a separate row of
  // sh values for each head.
  const int64_t sh = s / c.speaker_heads;
  add_block_specs(list, "speaker.blk.", static_cast<int>(c.speaker_layers),
                  {f32("attn_norm", {s}), weight("attn_q", {s, s}), weight("attn_k", {s, s}), weight("attn_v", {s, s}),
                   weight("attn_o", {s, s}), weight("attn_gate", {s, s}), f32("q_norm", {sh, c.speaker_heads}),
                   f32("k_norm", {sh, c.speaker_heads}), f32("ffn_norm", {s}), weight("ffn_gate", {s, c.speaker_ffn}),
                   weight("ffn_up", {s, c.speaker_ffn}), weight("ffn_down", {c.speaker_ffn, s})});

  // The tensor is listed only when the key promises it, so flag and tensor go together.
  if (c.null_speaker) list.push_back(f32("duration.null_speaker", {s}));
  // Each modulation gives 3 * d values, three vectors of the block's width, once from the speaker
  // and once from the caption.
  add_block_specs(list, "duration.blk.", static_cast<int>(c.duration_layers),
                  {f32("norm", {d}), weight("mod.weight", {s, 3 * d}), f32("mod.bias", {3 * d}),
                   weight("caption_mod.weight", {cd, 3 * d}), f32("caption_mod.bias", {3 * d}),
                   weight("ffn_gate", {d, d}), weight("ffn_up", {d, d}), weight("ffn_down", {d, d})});

  add_time_condition_specs(list, "dit.cond.", c.timestep_dim, e);
  // Meanflow has a second time network with the same shapes as the first, kept under its own
  // prefix.
  if (c.flow == IrodoriFlow::meanflow) add_time_condition_specs(list, "dit.delta_cond.", c.timestep_dim, e);

  const int64_t eh = e / c.dit_heads, r = c.adapter_rank;
  // The tensors of one block, repeated for each layer below. Text and speaker have their own key
  // and value matrices, which bring their widths t.dim and s to the block's width e.
  std::vector<TensorSpec> block = {
      weight("attn_q", {e, e}),          weight("attn_k", {e, e}),          weight("attn_v", {e, e}),
      weight("attn_o", {e, e}),          weight("attn_gate", {e, e}),       weight("attn_k_text", {t.dim, e}),
      weight("attn_v_text", {t.dim, e}), weight("attn_k_speaker", {s, e}),  weight("attn_v_speaker", {s, e}),
      f32("q_norm", {eh, c.dit_heads}),  f32("k_norm", {eh, c.dit_heads}),  weight("ffn_gate", {e, c.dit_ffn}),
      weight("ffn_up", {e, c.dit_ffn}),  weight("ffn_down", {c.dit_ffn, e}),
  };
  if (c.caption_condition) {
    block.push_back(weight("attn_k_caption", {cd, e}));
    block.push_back(weight("attn_v_caption", {cd, e}));
  }
  // Two stages with three parts of three tensors each add 18 tensors to the block. Each part goes
  // from e down to the rank r and back up, so r sets its size.
  for (const char* stage : {"attn_ada.", "ffn_ada."}) {
    for (const char* part : {"shift.", "scale.", "gate."}) {
      const std::string name = std::string(stage) + part;
      block.push_back(weight(name + "down", {e, r}));
      block.push_back(weight(name + "up.weight", {r, e}));
      block.push_back(f32(name + "up.bias", {e}));
    }
  }
  // Comes after the caption and adapter tensors were added, because the block is repeated for the
  // layers as it stands at this call.
  add_block_specs(list, "dit.blk.", static_cast<int>(c.dit_layers), block);

  const int64_t wi = c.encoder_in, wo = c.encoder_out, wd = c.decoder_in;
  // The last width of each chain: where the encoder's blocks end, and where the decoder's end
  // before the single output channel.
  const int64_t wenc = c.encoder_widths.back(), wdec = c.decoder_widths.back();
  // The codec's tensors are all f32. Convolution weights are given as {in, out, kernel}, so
  // enc.conv_in takes one channel of audio to wi channels with a kernel of 7. The encoder's output
  // wo is brought to the latent width z, and dec.in_proj brings it back.
  add_prefixed_specs(list, "codec.",
                     {f32("enc.conv_in.weight", {1, wi, 7}), f32("enc.conv_in.bias", {wi}),
                      f32("enc.snake.alpha", {wenc}), f32("enc.snake.inv_alpha", {wenc}),
                      f32("enc.conv_out.weight", {wenc, wo, 3}), f32("enc.conv_out.bias", {wo}),
                      f32("bottleneck.mean.weight", {wo, z}), f32("bottleneck.mean.bias", {z}),
                      f32("dec.in_proj.weight", {z, wo, 1}), f32("dec.in_proj.bias", {wo}),
                      f32("dec.conv_in.weight", {wo, wd, 7}), f32("dec.conv_in.bias", {wd}),
                      f32("dec.out_snake.alpha", {wdec}), f32("dec.out_snake.inv_alpha", {wdec}),
                      f32("dec.conv_out.weight", {wdec, 1, 7}), f32("dec.conv_out.bias", {1})});
  for (size_t i = 0; i < c.encoder_rates.size(); ++i) {
    const int64_t w = c.encoder_widths[i], rate = c.encoder_rates[i];
    // The empty name leaves the closing dot, so b is "codec.enc.blk.0." for the first block and
    // names can be added to it directly.
    const std::string b = irodori_block_name("codec.enc.blk.", static_cast<int64_t>(i), "");
    list.push_back(f32(b + "snake.alpha", {w}));
    list.push_back(f32(b + "snake.inv_alpha", {w}));
    // Each of the two matrices reads rate frames of w channels laid end to end: w 64 and rate 4
    // give 256 inputs and 128 outputs.
    list.push_back(f32(b + "down.first", {rate * w, 2 * w}));
    list.push_back(f32(b + "down.second", {rate * w, 2 * w}));
    list.push_back(f32(b + "down.bias", {2 * w}));
    // The encoder's residual units have the block's input width w, while the decoder's below have
    // its output width w / 2.
    add_residual_unit_specs(list, b, w);
  }
  for (size_t i = 0; i < c.decoder_rates.size(); ++i) {
    const int64_t w = c.decoder_widths[i], rate = c.decoder_rates[i];
    const std::string b = irodori_block_name("codec.dec.blk.", static_cast<int64_t>(i), "");
    list.push_back(f32(b + "snake.alpha", {w}));
    list.push_back(f32(b + "snake.inv_alpha", {w}));
    // The kernel covers two strides. With w 64 and rate 4 the widths are 64, 32, 8, and the
    // halving is exact because read_keys refused odd widths.
    list.push_back(f32(b + "up.weight", {w, w / 2, 2 * rate}));
    list.push_back(f32(b + "up.bias", {w / 2}));
    add_residual_unit_specs(list, b, w / 2);
  }
  return list;
}

}  // namespace

// Joins the parts with the block number and a dot: "text.blk.", 3 and "attn_norm" give
// text.blk.3.attn_norm. The prefix has to bring its own final dot.
std::string irodori_block_name(const std::string& prefix, int64_t block, const std::string& name) {
  return prefix + std::to_string(block) + "." + name;
}

// 512 over 8 heads gives 64 and passes; 60 over 4 gives 15, which is odd, and is refused. The
// caller must pass a number of heads above 0, since it divides. The key names serve only the
// message.
void require_even_head_width(const ModelFile& file, const std::string& width_key, int64_t width,
                             const std::string& heads_key, int64_t heads) {
  require_in_file(width % heads == 0 && (width / heads) % 2 == 0, file,
                  width_key + " does not split into " + heads_key + " heads of an even width, which RoPE turns in pairs");
}

std::vector<int32_t> read_codec_rates(const ModelFile& file, const std::string& key, int64_t hop) {
  const std::vector<int32_t> rates = file.get_i32_array(key);
  // Runs over the whole list before the product is taken. A stride of 0 or below could bring a
  // capped product down again, and the cap below relies on that not happening.
  for (int32_t r : rates) {
    require_in_file(r >= 2 && r % 2 == 0, file, key + " holds a stride that is odd or below 2");
  }
  // Capped just past the hop so that a long list cannot overflow; a capped product never
  // equals the hop.
  int64_t product = 1;
  // For a hop of 64, strides 2, 4, 8 go 2, 8, 64 and match. Strides 2, 4, 16 go 2, 8 and then 128,
  // capped to 65, and are refused. An empty list leaves 1, which matches only a hop of 1.
  for (int32_t r : rates) product = std::min(product * r, hop + 1);
  require_in_file(product == hop, file, key + " does not multiply to irodori-tts.codec.hop_length");
  return rates;
}

// A direct path from in to out, and beside it a residual path that goes through the width
// residual. Both end at out, as does the closing norm, so their results can be added.
void add_projection_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t in, int64_t residual,
                          int64_t out) {
  add_prefixed_specs(list, prefix,
                     {weight("proj.weight", {in, out}), f32("proj.bias", {out}), f32("proj.res_norm", {in}),
                      weight("proj.res_up.weight", {in, residual}), f32("proj.res_up.bias", {residual}),
                      weight("proj.res_down.weight", {residual, out}), f32("proj.res_down.bias", {out}),
                      f32("norm", {out})});
}

// Three units per codec block. Input and output widths are equal in both convolutions, with
// kernels of 7 and 1, so a unit's result can be added to its input. The block prefix must end in a
// dot.
void add_residual_unit_specs(std::vector<TensorSpec>& list, const std::string& block_prefix, int64_t width) {
  const int64_t u = width;
  add_block_specs(list, block_prefix + "res.", 3,
                  {f32("snake1.alpha", {u}), f32("snake1.inv_alpha", {u}), f32("conv1.weight", {u, u, 7}),
                   f32("conv1.bias", {u}), f32("snake2.alpha", {u}), f32("snake2.inv_alpha", {u}),
                   f32("conv2.weight", {u, u, 1}), f32("conv2.bias", {u})});
}

// Three matrices without biases, named by number. The last one widens to 3 * dim, three vectors of
// the width of the network it conditions.
void add_time_condition_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t timestep_dim,
                              int64_t dim) {
  add_prefixed_specs(list, prefix,
                     {weight("0", {timestep_dim, dim}), weight("1", {dim, dim}), weight("2", {dim, 3 * dim})});
}

// Reading the keys is part of the check: a bad key throws here, before any tensor is compared. The
// config is dropped afterwards, and read_irodori_config builds it anew for the engine.
std::vector<TensorSpec> irodori_tts_tensors(const ModelFile& file) {
  IrodoriConfig c = read_keys(file);
  return tensor_list(file, c);
}

IrodoriConfig read_irodori_config(const ModelFile& file) {
  IrodoriConfig c = read_keys(file);
  // read_keys leaves this width out and tensor_list is not run here, so it has to be filled in
  // again, under the same condition as there.
  if (c.caption_condition) c.caption_residual = file.dimension("caption.proj.res_up.weight", 1);
  return c;
}

// Fills in what older files lack, one layout after another. Files below layout 2 get both groups
// of keys, and later ones only the last two. The values describe such files as they are: no null
// speaker, no captions, modernbert with a unigram tokenizer.
void upgrade_irodori_tts_file(ModelFile& file) {
  if (file.layout() < 2) {
    file.set_bool(k + "duration.null_speaker", false);
    file.set_bool(k + "caption_condition", false);
    // No caption network exists in these files, but the duration tensors still need a caption
    // width, and theirs is that of the text.
    file.set_u32(k + "caption.dim", file.get_u32(k + "text.dim"));
    // read_keys asks for this key only with rf_velocity, so a meanflow file is left without it.
    if (file.get_string(k + "flow") == "rf_velocity") file.set_f32(k + "sampler.speaker_kv_min_t", 0.9f);
  }
  // Written without a condition, so this function must run on older files only: a current t5gemma2
  // file would be turned into modernbert.
  file.set_string(k + "text.backbone", "modernbert");
  file.set_string(k + "tokenizer.model", "unigram");
}

Layout irodori_tts_layout() {
  Layout layout;
  layout.architecture = "irodori-tts";
  layout.number = irodori_tts_layout_number;
  layout.advice = family_advice("irodori-tts");
  layout.specs = irodori_tts_tensors;
  // The upgrade changes the keys that irodori_tts_tensors reads, so an older file has to pass
  // through it before the specs are asked for.
  layout.accept_older = upgrade_irodori_tts_file;
  return layout;
}

// What a voice is bound to depends on its source. An embedding lies in one model's speaker space,
// so it must name that very model. Latents of recordings depend on the codec alone, so they fit
// any model with the same codec digest.
std::vector<TensorSpec> irodori_voice_tensors(const ModelFile& model, const ModelFile& voice) {
  const std::string source = voice.get_choice(vk + "source", {"references", "embedding"});
  if (source == "embedding") {
    const std::string made_for = voice.get_string(vk + "model");
    const std::string url = model.get_string(key::source_url);
    // Compared before the tensor is described, so the user reads which model the voice belongs to
    // and not a complaint about widths.
    if (made_for != url) {
      throw Error(ErrorCode::invalid_argument,
                  voice.path() + " was made of an embedding for the model " + made_for + ", and " +
                      model.get_string(key::name) + " is " + url +
                      "; make the voice again from an embedding learned against this model");
    }
    // The width must be the model's, while the number of rows is taken from the voice itself, so
    // embeddings of any length fit.
    return {f32("speaker", {model.get_size(k + "speaker.dim"), voice.dimension("speaker", 1)})};
  }
  const std::string digest = voice.get_string(vk + "codec_sha256");
  const std::string model_digest = model.get_string(k + "codec.sha256");
  // The length is tested first, so a damaged digest is reported as a fault of the file and not as
  // a voice of another codec.
  require_in_file(digest.size() == 64, voice, "irodori-tts-voice.codec_sha256 is not a SHA-256 in hexadecimal");
  // Compared as text, so the same digest in capital letters would count as another codec.
  if (digest != model_digest) {
    throw Error(ErrorCode::invalid_argument, voice.path() + " was made with the codec of SHA-256 " + digest +
                                                 ", and " + model.get_string(key::name) + " has the codec " +
                                                 model_digest + "; make the voice again from its WAVE files with this model");
  }
  const std::vector<float> seconds = voice.get_f32_array(vk + "references.seconds");
  const std::vector<int32_t> rates = voice.get_i32_array(vk + "references.sample_rates");
  // Each recording has one entry in both arrays and there must be at least one, which lets the
  // loop below index both by i.
  require_in_file(!seconds.empty() && seconds.size() == rates.size(), voice,
                  "the voice file does not give each of its recordings a length and a rate");
  for (size_t i = 0; i < seconds.size(); ++i) {
    require_in_file(seconds[i] > 0 && rates[i] > 0, voice, "the voice file gives a recording no length or no rate");
  }
  // The value is not used; the key is read so that a normalized voice has to state its loudness.
  // The device kind below is read for its check alone as well.
  if (voice.get_bool(vk + "normalized")) voice.get_f32(vk + "lufs");
  voice.get_choice(vk + "device_kind", {"cpu", "gpu", "igpu"});
  return {f32("latent", {model.get_size(k + "latent_dim"), voice.dimension("latent", 1)})};
}

// Older voice files describe a single recording with plain keys. Each becomes a list of one, which
// is the form irodori_voice_tensors reads. The codec digest and the device kind are not filled in,
// so the file must already have them.
void upgrade_irodori_voice_file(ModelFile& voice) {
  voice.set_string(vk + "source", "references");
  voice.set_f32_array(vk + "references.seconds", {voice.get_f32(vk + "reference_seconds")});
  voice.set_i32_array(vk + "references.sample_rates",
                      {static_cast<int32_t>(voice.get_u32(vk + "reference_sample_rate"))});
  voice.set_bool(vk + "normalized", true);
  voice.set_f32(vk + "lufs", -16.0f);
}

Layout irodori_voice_layout(const ModelFile& model) {
  Layout layout;
  layout.architecture = "irodori-tts-voice";
  layout.number = irodori_voice_layout_number;
  layout.advice = irodori_voice_advice;
  // The lambda keeps a pointer and no copy, so the model file must outlive the returned layout and
  // every copy of it.
  const ModelFile* held = &model;
  layout.specs = [held](const ModelFile& voice) { return irodori_voice_tensors(*held, voice); };
  layout.accept_older = upgrade_irodori_voice_file;
  return layout;
}

}  // namespace speech
