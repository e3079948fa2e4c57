/*
 * Fills GGUF writers for tiny Irodori-TTS model and voice files and hands them back to the caller,
 * who decides what to do with them. The model path checks that the settings suit the layout,
 * writes the metadata keys, then adds tensors from text encoder to codec, with all weights drawn
 * from one seeded source. Tokenizer scores, merges and added ids are derived from a single token
 * table, so its order fixes every id. The voice path stands apart, with its own keys, generator
 * and single tensor.
 */
#include "speech/testing/irodori_fixture.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/model_keys.h"

namespace speech::fixtures {
namespace {

const std::vector<std::string>& word_pieces() {
  // Literals are split after \x81 because a hex escape takes in all the hex digits that follow:
  // "\x81a" would be read as one escape. The order counts, as these pieces get ids from 261 up:
  // "▁" is 261, "a" 262, "です" 287.
  static const std::vector<std::string> pieces = {
      "\xE2\x96\x81", "a", "b", "c", "ab", "abc", "\xE2\x96\x81" "a", "\xE2\x96\x81" "ab", "こ", "ん", "に", "ち",
      "は", "こん", "にち", "こんにち", "こんにちは", "。", "、", "!", "?", "…", "ー", "声", "で", "す", "です"};
  return pieces;
}

// Linear search for the first match. A piece missing from the table throws, so a merge or added
// token that names an unknown piece stops the test at once instead of writing a bad id.
int32_t id_of(const std::string& piece) {
  const std::vector<std::string>& t = irodori_fixture_tokens();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == piece) return static_cast<int32_t>(i);
  }
  throw std::logic_error("the fixture's tokens lack " + piece);
}

}  // namespace

const std::vector<std::string>& irodori_fixture_tokens() {
  static const std::vector<std::string> tokens = [] {
    // Positions matter: the fixture's default bos_id 1, unknown_id 3 and eoi_id 4 point at "<s>",
    // "<unk>" and "<eoi>" here.
    std::vector<std::string> t = {"<pad>", "<s>", "</s>", "<unk>", "<eoi>"};
    for (int b = 0; b < 256; ++b) {
      // Six characters and the terminator need 7 bytes. Byte b lands at id 5 + b, so "<0x41>" is 5
      // + 65 = 70.
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      t.emplace_back(name);
    }
    for (const std::string& p : word_pieces()) t.push_back(p);
    // Added tokens come last, as ids 288 and 289. They share the prefix "[la", so telling them
    // apart takes the fourth character.
    t.emplace_back("[laugh]");
    t.emplace_back("[la]");
    return t;
  }();
  return tokens;
}

std::vector<double> irodori_fixture_scores() {
  const std::vector<std::string>& t = irodori_fixture_tokens();
  std::vector<double> scores(t.size(), 0.0);
  // Ids 0 to 4 keep score 0; 5 to 260 are the bytes. size() counts UTF-8 bytes, not characters.
  // "ab" (id 265) gets -10 / 3 - 0.06, about -3.39, against -5.03 - 5.04 = -10.07 for "a" and "b"
  // apart. The i % 7 term sets many pieces of equal length slightly apart. A new special token
  // would shift both bounds.
  for (size_t i = 5; i < t.size(); ++i) {
    // Byte pieces are a last resort; longer word pieces score higher than their parts.
    scores[i] = i < 261 ? -20.0 : -10.0 / (1.0 + static_cast<double>(t[i].size())) - 0.01 * static_cast<double>(i % 7);
  }
  return scores;
}

void irodori_fixture_merges(std::vector<int32_t>& left, std::vector<int32_t>& right) {
  // Both sides of each pair and their joined text must be in the token table; only the sides are
  // checked, by id_of. A pair that uses a merged piece follows the pair that makes it: "a" + "b"
  // precedes "ab" + "c". The first pair is written as ids 262 and 263.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a", "b"}, {"ab", "c"}, {"\xE2\x96\x81", "a"}, {"\xE2\x96\x81" "a", "b"}, {"こ", "ん"},
      {"に", "ち"}, {"こん", "にち"}, {"こんにち", "は"}, {"で", "す"}};
  left.clear();
  right.clear();
  for (const auto& [l, r] : pairs) {
    left.push_back(id_of(l));
    right.push_back(id_of(r));
  }
}

std::vector<int32_t> irodori_fixture_added_ids() { return {id_of("[laugh]"), id_of("[la]")}; }

GgufWriter irodori_writer(const IrodoriFixture& f) {
  const std::string k = "irodori-tts.";
  const bool t5 = f.backbone == "t5gemma2";
  const bool meanflow = f.flow == "meanflow";
  // Older layouts have no key to name the backbone or tokenizer, so a file with another choice
  // could not say so. Throwing keeps a test from building such a file by mistake.
  if (f.layout < 3 && (t5 || f.tokenizer != "unigram")) {
    throw std::logic_error("an Irodori-TTS file of layout 1 or 2 is modernbert and unigram");
  }
  if (f.layout < 2 && (f.caption || f.null_speaker)) {
    throw std::logic_error("an Irodori-TTS file of layout 1 has no caption and no null speaker");
  }
  const std::vector<std::string> tokens = f.tokens.empty() ? irodori_fixture_tokens() : f.tokens;
  const int64_t v = static_cast<int64_t>(tokens.size());
  // Layout 1 files had one width for the text and the caption.
  const int64_t cd = f.layout < 2 ? f.text_dim : f.caption_dim;

  ModelHead head = tiny_model_head("irodori-tts", f.name, "irodori-tts-tiny", "synthesis");
  head.layout = f.layout;
  head.general.license = "mit";
  head.general.repo_url = f.repo_url;
  head.general.revision = f.revision;
  head.general.file_type = f.file_type;
  head.speech.language_use = "checked";
  head.speech.sample_rate = f.sample_rate;
  head.speech.languages = {"ja"};
  GgufWriter w;
  w.set_model_head(head);
  // Goes into F16 files as well as Q8_0 ones; only an all-F32 file does without it.
  if (f.file_type != 0) w.set(key::quantization_version, uint32_t{2});
  w.set(k + "flow", f.flow)
      .set(k + "latent_dim", f.latent)
      .set(k + "norm_eps", f.norm_eps)
      .set(k + "rope_theta", f.rope_theta);
  if (f.layout >= 3) w.set(k + "text.backbone", f.backbone);
  w.set(k + "text.hidden_size", f.text_hidden).set(k + "text.num_heads", f.text_heads).set(k + "text.dim", f.text_dim);
  if (t5) {
    w.set(k + "text.num_kv_heads", f.text_kv_heads)
        .set(k + "text.head_dim", f.text_head_dim)
        .set(k + "text.window_before", f.window_before)
        .set(k + "text.window_after", f.window_after)
        .set(k + "text.eoi_id", f.eoi_id)
        .set(k + "text.rope_scale_global", f.rope_scale_global)
        .set(k + "text.query_pre_attn_scalar", f.query_pre_attn_scalar);
  } else {
    w.set(k + "text.window", f.text_window);
  }
  w.set(k + "text.max_tokens", f.text_max_tokens)
      .set(k + "text.norm_eps", 1e-6f)
      .set(k + "text.rope_theta_global", 160000.0f)
      .set(k + "text.rope_theta_local", 10000.0f)
      .set(k + "text.num_layers", f.text_layers)
      .set_array(k + "text.layer_global", f.layer_global)
      .set(k + "speaker.dim", f.speaker_dim)
      .set(k + "speaker.num_heads", f.speaker_heads)
      .set(k + "speaker.patch_size", f.patch_size)
      .set(k + "speaker.num_layers", f.speaker_layers)
      .set(k + "duration.num_layers", f.duration_layers)
      .set(k + "dit.dim", f.dit_dim)
      .set(k + "dit.num_heads", f.dit_heads)
      .set(k + "dit.timestep_dim", f.timestep_dim)
      .set(k + "dit.num_layers", f.dit_layers);
  // caption.dim is written even when caption is false, because the duration predictor's
  // null_caption and caption_mod tensors have that width in every file.
  if (f.layout >= 2) {
    w.set(k + "duration.null_speaker", f.null_speaker)
        .set(k + "caption.dim", f.caption_dim)
        .set(k + "caption_condition", f.caption);
  }
  if (f.caption) w.set(k + "caption.max_tokens", f.caption_max_tokens);
  w.set(k + "sampler.default_steps", f.default_steps);
  // A meanflow file carries no guidance keys at all, so the cfg fields of the fixture have no
  // effect there.
  if (!meanflow) {
    w.set(k + "sampler.cfg_text", f.cfg_text)
        .set(k + "sampler.cfg_speaker", f.cfg_speaker)
        .set(k + "sampler.cfg_min_t", f.cfg_min_t)
        .set(k + "sampler.cfg_max_t", f.cfg_max_t);
    if (f.layout >= 2) w.set(k + "sampler.speaker_kv_min_t", f.speaker_kv_min_t);
    if (f.caption) w.set(k + "sampler.cfg_caption", f.cfg_caption);
  }
  w.set(k + "length.min_seconds", f.min_seconds)
      .set(k + "length.max_seconds", f.max_seconds)
      .set(k + "length.min_speed", f.min_speed)
      .set(k + "length.max_speed", f.max_speed)
      .set(k + "reference.max_seconds", f.reference_max_seconds)
      .set(k + "reference.lufs", f.reference_lufs)
      .set(k + "tail.window", f.tail_window)
      .set(k + "tail.std_threshold", f.tail_std_threshold)
      .set(k + "tail.mean_threshold", f.tail_mean_threshold)
      .set_array(k + "tokenizer.tokens", tokens);
  if (f.layout >= 3) w.set(k + "tokenizer.model", f.tokenizer);
  // The built-in merges stand in only when the tokens and both merge lists are empty, since their
  // ids mean nothing in another table. A test with its own tokens gets its lists as given, even
  // empty. Scores and added ids follow the same rule.
  if (f.tokenizer == "bpe") {
    std::vector<int32_t> left = f.merges_left, right = f.merges_right;
    if (f.tokens.empty() && left.empty() && right.empty()) irodori_fixture_merges(left, right);
    w.set_array(k + "tokenizer.merges_left", left).set_array(k + "tokenizer.merges_right", right);
  } else {
    w.set_array(k + "tokenizer.scores", f.tokens.empty() && f.scores.empty() ? irodori_fixture_scores() : f.scores);
  }
  w.set_array(k + "tokenizer.added_ids", f.tokens.empty() && f.added_ids.empty() ? irodori_fixture_added_ids()
                                                                                 : f.added_ids)
      .set(k + "tokenizer.bos_id", f.bos_id)
      .set(k + "tokenizer.unknown_id", f.unknown_id)
      .set(k + "codec.hop_length", f.hop_length)
      .set_array(k + "codec.encoder_rates", f.encoder_rates)
      .set_array(k + "codec.decoder_rates", f.decoder_rates)
      .set(k + "codec.sha256", f.codec_sha256);

  // Everything below draws from this one source in the order the tensors are added, so adding,
  // dropping or moving a tensor can change the weights of those after it.
  NormalValues values(f.seed);
  // Weight storage follows the file type (Q8_0 rows that fit its blocks, else F16).
  auto mat = [&](const std::string& name, std::vector<int64_t> shape, float scale = 1.0f) {
    // shape[0] is the row length, the input width of a matrix. Dividing by its square root keeps
    // outputs at a similar size whatever the width: 32 inputs give a spread of 1 / 5.66, about
    // 0.18.
    const std::vector<float> x = values(element_count(shape), scale / std::sqrt(static_cast<float>(shape[0])), 0.0f);
    // Q8_0 packs 32 values to a block, so a row must be a multiple of 32. In a type 7 file
    // text.embd, with rows of 32, is Q8_0, while speaker.in_proj.weight, with rows of 2 * 4 = 8,
    // is F16.
    const ggml_type type =
        f.file_type == 0 ? GGML_TYPE_F32 : f.file_type == 7 && shape[0] % 32 == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    w.add_as(name, shape, x, type);
  };
  // F32 storage.
  auto vec = [&](const std::string& name, std::vector<int64_t> shape, float scale = 0.1f, float offset = 0.0f) {
    w.add_f32(name, shape, values(element_count(shape), scale, offset));
  };
  // Centred on 1, not 0: these are gains, and values near zero would wipe out the signal they
  // multiply.
  auto norm = [&](const std::string& name, std::vector<int64_t> shape) { vec(name, std::move(shape), 0.1f, 1.0f); };
  // Stays F32 for any file type. A three-dimensional shape is a convolution kernel, whose inputs
  // are channels times kernel length: {2, 2, 7} at scale 0.8 gives 0.8 / sqrt(14), about 0.21.
  auto f32mat = [&](const std::string& name, std::vector<int64_t> shape, float scale = 1.0f) {
    const int64_t fan_in = shape.size() > 2 ? shape[0] * shape[2] : shape[0];
    vec(name, shape, scale / std::sqrt(static_cast<float>(fan_in)));
  };
  auto blk = [](const std::string& prefix, int64_t i) { return prefix + std::to_string(i) + "."; };

  // duration_dim has no metadata key, nor do the feed-forward, residual, adapter and codec channel
  // widths; the file shows them only through tensor shapes.
  const int64_t h = f.text_hidden, t = f.text_dim, z = f.latent, s = f.speaker_dim, d = f.duration_dim;
  const int64_t e = f.dit_dim;
  mat("text.embd", {h, v}, 3.0f);
  norm("text.final_norm", {h});
  mat("speaker.in_proj.weight", {f.patch_size * z, s});
  vec("speaker.in_proj.bias", {s});
  norm("speaker.norm", {s});
  mat("duration.in_proj.weight", {t, d});
  vec("duration.in_proj.bias", {d});
  norm("duration.out_norm", {d});
  f32mat("duration.out_proj.weight", {d, 1});
  vec("duration.out_proj.bias", {1}, 0.1f, 1.0f);
  vec("duration.null_caption", {cd}, 0.5f);
  f32mat("dit.in_proj.weight", {z, e});
  vec("dit.in_proj.bias", {e});
  norm("dit.out_norm", {e});
  mat("dit.out_proj.weight", {e, z});
  vec("dit.out_proj.bias", {z});

  // Two routes from in to out: proj directly, and res_norm, res_up and res_down through a middle
  // width. Both must end at out wide to be summed. With the defaults, text goes 32 to 24 through
  // 16 and caption 32 to 20 through 8, both starting from the text encoder's width.
  auto projection = [&](const std::string& p, int64_t in, int64_t res, int64_t out) {
    mat(p + "proj.weight", {in, out});
    vec(p + "proj.bias", {out});
    norm(p + "proj.res_norm", {in});
    mat(p + "proj.res_up.weight", {in, res});
    vec(p + "proj.res_up.bias", {res});
    mat(p + "proj.res_down.weight", {res, out});
    vec(p + "proj.res_down.bias", {out});
    norm(p + "norm", {out});
  };
  projection("text.", h, f.text_residual, t);
  if (f.caption) projection("caption.", h, f.caption_residual, cd);

  if (t5) {
    // The head width is a setting of its own here, so hd * nh need not equal h. Keys and values
    // have fewer heads than queries: 8 * 2 = 16 wide against 8 * 4 = 32. The query and key norms
    // hold one head's width, shared by all heads.
    const int64_t hd = f.text_head_dim, nh = f.text_heads, kv = f.text_kv_heads, ft = f.text_ffn;
    vec("text.embd_eoi", {h}, 1.0f);
    for (int64_t i = 0; i < f.text_layers; ++i) {
      const std::string p = blk("text.blk.", i);
      norm(p + "attn_norm", {h});
      mat(p + "attn_q", {h, hd * nh});
      mat(p + "attn_k", {h, hd * kv});
      mat(p + "attn_v", {h, hd * kv});
      norm(p + "attn_q_norm", {hd});
      norm(p + "attn_k_norm", {hd});
      mat(p + "attn_out", {hd * nh, h});
      norm(p + "attn_post_norm", {h});
      norm(p + "ffn_norm", {h});
      mat(p + "ffn_gate", {h, ft});
      mat(p + "ffn_up", {h, ft});
      mat(p + "ffn_down", {ft, h});
      norm(p + "ffn_post_norm", {h});
    }
  } else {
    const int64_t ft = f.text_ffn;
    norm("text.embd_norm", {h});
    for (int64_t i = 0; i < f.text_layers; ++i) {
      const std::string p = blk("text.blk.", i);
      // Block 0 normalizes nothing before its attention: the embedding norm did.
      if (i > 0) norm(p + "attn_norm", {h});
      mat(p + "attn_q", {h, h});
      mat(p + "attn_k", {h, h});
      mat(p + "attn_v", {h, h});
      mat(p + "attn_out", {h, h});
      norm(p + "ffn_norm", {h});
      mat(p + "ffn_act", {h, ft});
      mat(p + "ffn_gate", {h, ft});
      mat(p + "ffn_down", {ft, h});
    }
  }

  // Integer division, so speaker_heads must divide speaker_dim: 16 / 2 = 8. The norms below are
  // {8, 2}, separate gains for each head.
  const int64_t sh = s / f.speaker_heads;
  for (int64_t i = 0; i < f.speaker_layers; ++i) {
    const std::string p = blk("speaker.blk.", i);
    norm(p + "attn_norm", {s});
    for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_o", "attn_gate"}) mat(p + m, {s, s});
    norm(p + "q_norm", {sh, f.speaker_heads});
    norm(p + "k_norm", {sh, f.speaker_heads});
    norm(p + "ffn_norm", {s});
    mat(p + "ffn_gate", {s, f.speaker_ffn});
    mat(p + "ffn_up", {s, f.speaker_ffn});
    mat(p + "ffn_down", {f.speaker_ffn, s});
  }

  if (f.null_speaker) vec("duration.null_speaker", {s}, 0.5f);
  for (int64_t i = 0; i < f.duration_layers; ++i) {
    const std::string p = blk("duration.blk.", i);
    norm(p + "norm", {d});
    // Three values for each of the d channels, 24 for a width of 8. caption_mod has the same
    // output and is present even in files without caption conditioning.
    mat(p + "mod.weight", {s, 3 * d}, 0.5f);
    vec(p + "mod.bias", {3 * d});
    mat(p + "caption_mod.weight", {cd, 3 * d}, 0.5f);
    vec(p + "caption_mod.bias", {3 * d});
    mat(p + "ffn_gate", {d, d});
    mat(p + "ffn_up", {d, d});
    mat(p + "ffn_down", {d, d});
  }

  // Three matrices without biases: 16 to 32, 32 to 32, then 32 to 96, three times the transformer
  // width. Meanflow files carry a second set of the same shapes.
  auto time_condition = [&](const std::string& p) {
    mat(p + "0", {f.timestep_dim, e});
    mat(p + "1", {e, e});
    mat(p + "2", {e, 3 * e}, 0.5f);
  };
  time_condition("dit.cond.");
  if (meanflow) time_condition("dit.delta_cond.");

  const int64_t eh = e / f.dit_heads, r = f.adapter_rank;
  for (int64_t i = 0; i < f.dit_layers; ++i) {
    const std::string p = blk("dit.blk.", i);
    for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_o", "attn_gate"}) mat(p + m, {e, e});
    // Each condition keeps its own width on the input side (text 24, speaker 16, caption 20) and
    // is brought to e, so that the block's one query matrix can attend to all of them.
    mat(p + "attn_k_text", {t, e});
    mat(p + "attn_v_text", {t, e});
    mat(p + "attn_k_speaker", {s, e});
    mat(p + "attn_v_speaker", {s, e});
    norm(p + "q_norm", {eh, f.dit_heads});
    norm(p + "k_norm", {eh, f.dit_heads});
    mat(p + "ffn_gate", {e, f.dit_ffn});
    mat(p + "ffn_up", {e, f.dit_ffn});
    mat(p + "ffn_down", {f.dit_ffn, e});
    if (f.caption) {
      mat(p + "attn_k_caption", {cd, e});
      mat(p + "attn_v_caption", {cd, e});
    }
    // Six low-rank pairs per block, 32 to 4 and back to 32, with a bias only on the way up. In a
    // type 7 file the down rows of 32 become Q8_0, but the up rows of 4 fall back to F16.
    for (const char* stage : {"attn_ada.", "ffn_ada."}) {
      for (const char* part : {"shift.", "scale.", "gate."}) {
        const std::string n = p + stage + part;
        mat(n + "down", {e, r});
        mat(n + "up.weight", {r, e}, 0.5f);
        vec(n + "up.bias", {e});
      }
    }
  }

  // Codec, all F32.
  std::vector<int64_t> enc = {f.encoder_in};
  // One entry more than there are rates: 2, 4, 8, 16. The default rates multiply to 64, the
  // default hop_length; that key is written separately and not compared, so change them together.
  for (size_t i = 0; i < f.encoder_rates.size(); ++i) enc.push_back(2 * enc.back());
  std::vector<int64_t> dec = {f.decoder_in};
  // Halves at each stage: 8, 4, 2, 1. decoder_in must be divisible by 2 once per rate, or a width
  // is rounded down and can reach 0.
  for (size_t i = 0; i < f.decoder_rates.size(); ++i) dec.push_back(dec.back() / 2);
  const int64_t wi = f.encoder_in, wo = f.encoder_out, wd = f.decoder_in;
  // The two vectors are drawn separately, so inv_alpha is not the reciprocal of alpha in these
  // files.
  auto snake = [&](const std::string& p, int64_t width) {
    vec(p + ".alpha", {width}, 0.2f, 1.0f);
    vec(p + ".inv_alpha", {width}, 0.2f, 0.8f);
  };
  // Input and output width are both u in each of the three units, which lets a unit's result be
  // added to its input.
  auto residual_units = [&](const std::string& p, int64_t u) {
    for (int j = 0; j < 3; ++j) {
      const std::string q = p + "res." + std::to_string(j) + ".";
      snake(q + "snake1", u);
      f32mat(q + "conv1.weight", {u, u, 7}, 0.8f);
      vec(q + "conv1.bias", {u});
      snake(q + "snake2", u);
      f32mat(q + "conv2.weight", {u, u, 1}, 0.8f);
      vec(q + "conv2.bias", {u});
    }
  };
  f32mat("codec.enc.conv_in.weight", {1, wi, 7}, 2.0f);
  vec("codec.enc.conv_in.bias", {wi});
  for (size_t i = 0; i < f.encoder_rates.size(); ++i) {
    const std::string p = blk("codec.enc.blk.", static_cast<int64_t>(i));
    const int64_t width = enc[i], rate = f.encoder_rates[i];
    residual_units(p, width);
    snake(p + "snake", width);
    // Each matrix takes rate frames of width channels, flattened: in the last default block 8 * 8
    // = 64 inputs and 16 outputs. The two share one bias.
    f32mat(p + "down.first", {rate * width, 2 * width});
    f32mat(p + "down.second", {rate * width, 2 * width});
    vec(p + "down.bias", {2 * width});
  }
  snake("codec.enc.snake", enc.back());
  f32mat("codec.enc.conv_out.weight", {enc.back(), wo, 3});
  vec("codec.enc.conv_out.bias", {wo});
  f32mat("codec.bottleneck.mean.weight", {wo, z});
  vec("codec.bottleneck.mean.bias", {z});
  f32mat("codec.dec.in_proj.weight", {z, wo, 1});
  vec("codec.dec.in_proj.bias", {wo});
  f32mat("codec.dec.conv_in.weight", {wo, wd, 7});
  vec("codec.dec.conv_in.bias", {wd});
  for (size_t i = 0; i < f.decoder_rates.size(); ++i) {
    const std::string p = blk("codec.dec.blk.", static_cast<int64_t>(i));
    const int64_t width = dec[i], rate = f.decoder_rates[i];
    snake(p + "snake", width);
    // The kernel spans 2 * rate steps, 16 in the first default block, while channels go from 8 to
    // 4. The residual units come after it and so use the halved width, the reverse of the
    // encoder's order.
    f32mat(p + "up.weight", {width, width / 2, 2 * rate});
    vec(p + "up.bias", {width / 2});
    residual_units(p, width / 2);
  }
  snake("codec.dec.out_snake", dec.back());
  f32mat("codec.dec.conv_out.weight", {dec.back(), 1, 7});
  vec("codec.dec.conv_out.bias", {1}, 0.05f);
  return w;
}

GgufWriter irodori_voice_writer(const IrodoriVoiceFixture& f) {
  const std::string k = "irodori-tts-voice.";
  GgufWriter w;
  w.set(key::architecture, "irodori-tts-voice").set(key::layout, f.layout).set(key::required_release, "0.8.0");
  std::string tensor = "latent";
  // Layout 1 describes one recording, so just the first entry of each list is used, with 1 second
  // and 16000 Hz for empty lists. source is not written and is ignored: the tensor is "latent"
  // even if it says "embedding".
  if (f.layout < 2) {
    w.set(k + "codec_sha256", f.codec_sha256)
        .set(k + "reference_seconds", f.seconds.empty() ? 1.0f : f.seconds[0])
        .set(k + "reference_sample_rate",
             static_cast<uint32_t>(f.sample_rates.empty() ? 16000 : f.sample_rates[0]))
        .set(k + "device_kind", f.device_kind);
  } else if (f.source == "embedding") {
    // An embedding comes from no recording, so the codec, reference, loudness and device keys are
    // left out and the model it belongs to is named instead. width does not follow source: the
    // default 4 fits a latent, and a test sets it to the speaker width, 16 in the default model.
    w.set(k + "source", f.source).set(k + "model", f.model);
    tensor = "speaker";
  } else {
    w.set(k + "source", f.source)
        .set(k + "codec_sha256", f.codec_sha256)
        .set_array(k + "references.seconds", f.seconds)
        .set_array(k + "references.sample_rates", f.sample_rates)
        .set(k + "normalized", f.normalized);
    // The loudness target is written only when normalized is true; otherwise f.lufs has no effect.
    if (f.normalized) w.set(k + "lufs", f.lufs);
    w.set(k + "device_kind", f.device_kind);
  }
  // The same seed repeats the same values within one standard library. std::normal_distribution
  // may give others elsewhere, so tests should not hard-code them.
  std::mt19937 random(f.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Must hold exactly width * rows values to match the shape given below: 4 * 12 = 48 by default,
  // stored row after row.
  std::vector<float> x(static_cast<size_t>(f.width * f.rows));
  for (float& value : x) value = normal(random);
  w.add_f32(tensor, {f.width, f.rows}, x);
  return w;
}

}  // namespace speech::fixtures
