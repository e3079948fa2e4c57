/*
 * Builds a complete tiny drama3 model file: head, text model, audio decoder, codec and tokenizer.
 * The token functions fix the id layout of bytes, merged words, added texts, the end id and then
 * the semantic codes, and drama3_writer takes its vocabulary and output rows from it. All keys are
 * set first; then one seeded source fills the tensors in a fixed order through small lambdas that
 * differ in how they choose the storage type. A fixture can also be rigged so that the end id's
 * score is forced up or down instead of being left to random weights.
 */
#include "speech/testing/drama3_fixture.h"

#include <cmath>
#include <stdexcept>

#include "ggml.h"
#include "speech/core/conventions.h"
#include "speech/core/model_keys.h"
#include "speech/testing/qwen3_asr_fixture.h"

namespace speech::fixtures {
namespace {

// The order matters: these become the last ids of the token list, and drama3_writer takes the
// second one, im_end, as the padding token.
const std::vector<std::string>& added_texts() {
  static const std::vector<std::string> texts = {"<|im_start|>", "<|im_end|>", "<|ref|>", "<|speech|>",
                                                 "<|speaker:0|>", "<|speaker:1|>"};
  return texts;
}

}  // namespace

// Ids are positions in this list: 0 to 255 for the bytes, 256 to 266 for the eleven merged words
// and 267 to 272 for the six added texts, 273 tokens in all. It is built once, on first use.
const std::vector<std::string>& drama3_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> t;
    for (uint32_t b = 0; b < 256; ++b) t.push_back(qwen3_asr_byte_token(static_cast<uint8_t>(b)));
    for (const char* word : {"Ġh", "Ġhe", "Ġhel", "Ġhell", "Ġhello", "Ġw", "Ġwo", "Ġwor", "Ġworl", "Ġworld", "ĊĊ"}) {
      t.push_back(word);
    }
    for (const std::string& a : added_texts()) t.push_back(a);
    return t;
  }();
  return tokens;
}

// Rule i produces token 256 + i, so the two lists have to change together. For " hello" the first
// five rules apply in turn, from 256 up to 260, the whole word.
std::vector<std::string> drama3_merges() {
  return {"Ġ h", "Ġh e", "Ġhe l", "Ġhel l", "Ġhell o", "Ġ w", "Ġw o", "Ġwo r", "Ġwor l", "Ġworl d", "Ċ Ċ"};
}

std::vector<int32_t> drama3_added_ids() {
  // Counted back from the end of the list: 273 - 6 = 267, so the ids run from 267 to 272. New
  // texts therefore have to stay at the end of drama3_tokens.
  const int32_t first = static_cast<int32_t>(drama3_tokens().size() - added_texts().size());
  std::vector<int32_t> ids;
  for (size_t i = 0; i < added_texts().size(); ++i) ids.push_back(first + static_cast<int32_t>(i));
  return ids;
}

// The first id past the token list, 273, so it has no text of its own there. The semantic codes
// follow from 274.
uint32_t drama3_end_id() { return static_cast<uint32_t>(drama3_tokens().size()); }
uint32_t drama3_semantic_start() { return drama3_end_id() + 1; }

const std::string& drama3_pretokenizer() {
  // A letter run may take one character in front of it, so " hello" stays one piece and the merges
  // that begin with a space can apply. Digits are split off one at a time.
  static const std::string pattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  return pattern;
}

// Sets the text model's widths and the number of codes, and leaves layer types, expert count and
// the audio decoder's head counts as they were. hidden is also the audio decoder's width, so its
// tensors grow too. The rows come out as multiples of 256 values, such as 2048 = 8 * 256, the
// block length of ggml's K types.
void use_catalogue_text_widths(Drama3Fixture& f) {
  f.hidden = 2048;
  f.heads = 16;
  f.kv_heads = 2;
  f.head_dim = 256;
  f.rotary_dim = 64;
  f.key_heads = 16;
  f.value_heads = 32;
  f.key_dim = 128;
  f.value_dim = 128;
  f.kernel = 4;
  f.experts_per_token = 8;
  f.expert_width = 512;
  f.shared_width = 512;
  f.codes = 1024;
}

GgufWriter drama3_writer(const Drama3Fixture& f) {
  const std::string t = "drama3.text.";
  const std::string a = "drama3.audio_decoder.";
  const std::string c = "drama3.codec.";
  const uint32_t end_id = drama3_end_id();
  const uint32_t first = drama3_semantic_start();
  // Inclusive: 16 codes take ids 274 to 289, which makes the vocabulary 290.
  const uint32_t last = first + f.codes - 1;
  const uint32_t vocabulary = last + 1;
  // Lists the token id behind each output row. Row 0 is the end id and row 1 + c is semantic code
  // c, so the output matrix covers these alone and not the whole vocabulary. The rigging below
  // depends on the end id being row 0.
  std::vector<int32_t> output_ids = {static_cast<int32_t>(end_id)};
  for (uint32_t id = first; id <= last; ++id) output_ids.push_back(static_cast<int32_t>(id));

  ModelHead head = tiny_model_head("drama3", "DRAMA-3 Tiny", "drama3-tiny", "synthesis");
  head.required_release = "0.8.8";
  head.general.size_label = "35B-A3B";
  head.general.file_type = f.file_type;
  head.speech.language_use = "checked";
  head.speech.sample_rate = f.sample_rate;
  head.speech.languages = f.languages;
  GgufWriter w;
  w.set_model_head(head);
  if (f.file_type != 0) w.set(key::quantization_version, uint32_t{2});
  // The layer count comes from the length of layer_types, which also drives the loop that writes
  // the blk tensors, so the two cannot disagree.
  w.set(t + "hidden_size", f.hidden)
      .set(t + "vocab_size", vocabulary)
      .set(t + "num_hidden_layers", static_cast<uint32_t>(f.layer_types.size()))
      .set_array(t + "layer_types", f.layer_types)
      .set(t + "num_attention_heads", f.heads)
      .set(t + "num_key_value_heads", f.kv_heads)
      .set(t + "head_dim", f.head_dim)
      .set(t + "rotary_dim", f.rotary_dim)
      .set(t + "linear_num_key_heads", f.key_heads)
      .set(t + "linear_num_value_heads", f.value_heads)
      .set(t + "linear_key_head_dim", f.key_dim)
      .set(t + "linear_value_head_dim", f.value_dim)
      .set(t + "linear_conv_kernel_dim", f.kernel)
      .set(t + "num_experts", f.experts)
      .set(t + "num_experts_per_tok", f.experts_per_token)
      .set(t + "moe_intermediate_size", f.expert_width)
      .set(t + "shared_expert_intermediate_size", f.shared_width)
      .set(t + "max_position_embeddings", uint32_t{4096})
      .set(t + "norm_topk_prob", f.norm_topk)
      .set(t + "rms_norm_eps", f.rms_eps)
      .set(t + "rope_theta", f.rope_theta)
      .set(a + "dim", f.hidden)
      .set(a + "n_head", f.ad_heads)
      .set(a + "n_local_heads", f.ad_kv_heads)
      .set(a + "head_dim", f.ad_head_dim)
      .set(a + "intermediate_size", f.ad_intermediate)
      .set(a + "vocab_size", f.codes)
      .set(a + "num_codebooks", f.codebooks)
      .set(a + "shared_enrichment_layers", f.shared_blocks)
      .set(a + "vq_backbone_codebooks", f.backbone_codebooks)
      .set(a + "rotary_dim", f.ad_rotary_dim)
      .set(a + "norm_eps", f.ad_eps)
      .set(a + "rope_base", f.ad_rope_base)
      .set("drama3.eos_token_id", end_id)
      .set("drama3.semantic_start_token_id", first)
      .set("drama3.semantic_end_token_id", last)
      .set("drama3.pad_token_id", static_cast<uint32_t>(drama3_added_ids()[1]))
      .set_array("drama3.output.token_ids", output_ids)
      .set("drama3.sampling.temperature", f.temperature)
      .set("drama3.sampling.top_p", f.top_p)
      .set("drama3.sampling.top_k", f.top_k)
      .set("drama3.repeat.window", f.repeat_window)
      .set("drama3.repeat.temperature", f.repeat_temperature)
      .set("drama3.repeat.top_k", f.repeat_top_k)
      .set("drama3.repeat.top_p", f.repeat_top_p)
      .set("drama3.generation.default_frames", f.default_frames)
      .set("drama3.generation.max_frames", f.max_frames)
      .set("drama3.generation.max_prompt_rows", f.max_prompt_rows)
      .set("drama3.generation.chunk_bytes", f.chunk_bytes)
      .set("drama3.generation.chunk_speakers", f.chunk_speakers)
      .set("drama3.generation.recent_turns", f.recent_turns)
      .set("drama3.generation.speakers", f.speakers)
      .set("drama3.prompt.template", "reference-bracket-v1")
      .set("drama3.prompt.system", "<|im_start|>system\nSpeak the text.<|im_end|>\n")
      .set("drama3.prompt.instruction", "<|im_start|>user\nSay it in any voice.<|im_end|>\n")
      .set("drama3.prompt.reference_instruction", "<|im_start|>user\nSay it in the voices below.<|im_end|>\n")
      .set("drama3.prompt.reference_open", "<|ref|>")
      .set("drama3.prompt.reference_text", ": ")
      .set("drama3.prompt.reference_speech", "<|speech|>")
      .set("drama3.prompt.end", "<|im_end|>\n")
      .set("drama3.prompt.user", "<|im_start|>user\n")
      .set("drama3.prompt.assistant", "<|im_start|>assistant\n")
      .set_array("drama3.prompt.reserved",
                 std::vector<std::string>{"<|im_start|>", "<|im_end|>", "<|ref|>", "<|speech|>"})
      .set_array("drama3.tokenizer.tokens", drama3_tokens())
      .set_array("drama3.tokenizer.merges", drama3_merges())
      .set_array("drama3.tokenizer.added_ids", drama3_added_ids())
      .set("drama3.tokenizer.pre_tokenizer", drama3_pretokenizer());

  // Codec keys.
  int64_t hop = 1;
  // The hop is the product of all encoder rates and downsample factors: rates 2 and 4 with a
  // factor of 2 give 16.
  for (int32_t r : f.encoder_rates) hop *= r;
  for (int32_t r : f.downsample_factors) hop *= r;
  // The encoder doubles its width once per rate, so encoder_dim 4 with one rate gives 8. The
  // encoder loop below has to end at this same width.
  const int64_t latent = int64_t{f.encoder_dim} << f.encoder_rates.size();
  // Both codebook sizes are the text model's number of codes, and the residual count is codebooks
  // less the semantic one, so codec and audio decoder describe the same codes. codebooks has to be
  // at least 1, as the subtraction is unsigned.
  w.set(c + "encoder_dim", f.encoder_dim)
      .set(c + "latent_dim", static_cast<uint32_t>(latent))
      .set(c + "decoder_dim", f.decoder_dim)
      .set_array(c + "encoder_rates", f.encoder_rates)
      .set_array(c + "decoder_rates", f.decoder_rates)
      .set_array(c + "downsample_factors", f.downsample_factors)
      .set(c + "hop_length", static_cast<uint32_t>(hop))
      .set(c + "codebook_dim", f.codebook_dim)
      .set(c + "codebook_size", f.codes)
      .set(c + "semantic_codebook_size", f.codes)
      .set(c + "residual_codebooks", f.codebooks - 1)
      .set(c + "sha256", f.codec_sha256);
  for (const char* name : {"encoder_transformer", "quantizer_transformer"}) {
    const std::string p = c + name + ".";
    w.set(p + "layers", f.codec_layers)
        .set(p + "heads", f.codec_heads)
        .set(p + "head_dim", static_cast<uint32_t>(latent / f.codec_heads))
        .set(p + "window", f.codec_window)
        .set(p + "rope_base", 10000.0f)
        .set(p + "norm_eps", 1e-5f);
  }

  // The single source of all tensor values. Moving or adding a call shifts what later tensors
  // receive. Neither the file type nor the chosen end changes which calls are made, so such files
  // start from the same numbers.
  NormalValues values(f.seed);
  const WeightType* file_weight = find_weight_type(f.file_type);
  // Without an entry for the file type there is no storage type for the matrices, so this stops
  // before a tensor is added.
  if (file_weight == nullptr) throw std::invalid_argument("the fixture knows no file type " + std::to_string(f.file_type));
  static const Storage weight_rule = storage_release_map(
      {{GGML_TYPE_F32, "0.8.8"}, {GGML_TYPE_F16, "0.8.8"}, {GGML_TYPE_Q8_0, "0.8.8"}, {GGML_TYPE_Q6_K, "0.8.8"},
       {GGML_TYPE_Q5_K, "0.8.8"}, {GGML_TYPE_Q4_K, "0.8.8"}});
  // Matrices of the text model and audio decoder follow the file's weight type.
  auto matrix_values = [&](const std::string& name, const std::vector<int64_t>& shape, const std::vector<float>& v) {
    // shape[0] is the row length. ggml's block types need rows of whole blocks, 32 values for Q8_0
    // and 256 for the K types, so the choice depends on the row as well as on the file's type.
    w.add_as(name, shape, v, weight_rule.choose_type(name, shape[0], file_weight->type));
  };
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& shape, float scale) {
    // Dividing by the root of the input width keeps sums over a row near the given scale: a row of
    // 64 at scale 1 gives 0.125.
    matrix_values(name, shape, values(element_count(shape), scale / std::sqrt(static_cast<float>(shape[0]))));
  };
  // Codec matrices are F16 outside an F32 file.
  auto half = [&](const std::string& name, const std::vector<int64_t>& shape, float scale) {
    // Only shape[0] enters the scaling, so the taps of a convolution kernel are not counted.
    w.add_as(name, shape, values(element_count(shape), scale / std::sqrt(static_cast<float>(shape[0]))),
        f.file_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16);
  };
  // Stays F32 in every file type. Norms, biases and convolution vectors come here, and also some
  // two-dimensional tensors such as expert gates and codebooks.
  auto vec = [&](const std::string& name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
    w.add_f32(name, shape, values(element_count(shape), scale, offset));
  };

  const int64_t h = f.hidden;
  const bool rigged = f.end != Drama3End::sampled;
  // A rigged file gives every embedding a large positive first channel, so that the final
  // state's first channel is positive whatever the layers add; the end id's output row reads
  // only that channel.
  const float lift = rigged ? 40.0f : 0.0f;
  auto embedding = [&](const std::string& name, int64_t rows) {
    std::vector<float> v = values(h * rows, 1.0f);
    if (rigged) {
      // Entry r * h is the first channel of row r. Taking the absolute value before adding makes
      // it at least 40, whatever was drawn.
      for (int64_t r = 0; r < rows; ++r) v[static_cast<size_t>(r * h)] = std::fabs(v[static_cast<size_t>(r * h)]) + lift;
    }
    // Rigging happens before storage, so the lifted channel goes through the same type choice as
    // the other values.
    matrix_values(name, {h, rows}, v);
  };
  embedding("token_embd", vocabulary);
  {
    const int64_t n_out = static_cast<int64_t>(output_ids.size());
    std::vector<float> v = values(h * n_out, 3.0f / std::sqrt(static_cast<float>(h)));
    if (rigged) {
      // No semantic row may read the lifted channel, or its large value would swamp the scores
      // being compared.
      for (int64_t r = 0; r < n_out; ++r) v[static_cast<size_t>(r * h)] = 0.0f;
      for (int64_t i = 0; i < h; ++i) v[static_cast<size_t>(i)] = 0.0f;
      // The end score becomes this weight times the state's first channel. With h = 64, a first
      // channel of 40 and the others near 1, an RMS norm leaves about 7.8, so the score is about
      // 235 for Drama3End::first and about -235 for the other rigged ends.
      v[0] = f.end == Drama3End::first ? 30.0f : -30.0f;
    }
    matrix_values("output", {h, n_out}, v);
  }
  if (rigged) {
    std::vector<float> v = values(h, 0.1f, 1.0f);
    // The lifted channel gets a fixed weight of 1, so the norm keeps its sign and does not depend
    // on a random draw. The draw itself is the same as in the other branch.
    v[0] = 1.0f;
    w.add_f32("output_norm", {h}, v);
  } else {
    vec("output_norm", {h}, 0.1f, 1.0f);
  }

  const int64_t dh = f.head_dim;
  const int64_t qw = dh * f.heads;
  const int64_t kvw = dh * f.kv_heads;
  // Queries, keys and values come out of one matrix. Queries and keys each take key_dim *
  // key_heads, and values take value_dim * value_heads: with 128, 16, 128 and 32 that is 4096 +
  // 4096 = 8192.
  const int64_t qkv = 2 * int64_t{f.key_dim} * f.key_heads + int64_t{f.value_dim} * f.value_heads;
  const int64_t inner = int64_t{f.value_dim} * f.value_heads;
  const int64_t vh = f.value_heads;
  const int64_t e = f.experts;
  const int64_t m = f.expert_width;
  const int64_t s = f.shared_width;
  for (size_t layer = 0; layer < f.layer_types.size(); ++layer) {
    const std::string p = "blk." + std::to_string(layer) + ".";
    vec(p + "attn_norm", {h}, 0.1f, 1.0f);
    vec(p + "post_attn_norm", {h}, 0.1f, 1.0f);
    // Any type other than "full_attention" gets the ssm tensors, so a misspelled type would turn
    // into such a layer without an error.
    if (f.layer_types[layer] == "full_attention") {
      matrix(p + "attn_q", {h, qw}, 1.0f);
      matrix(p + "attn_gate", {h, qw}, 1.0f);
      // Keys and values have kv_heads heads and not heads, so these matrices are narrower than the
      // query's: with head_dim 256, 2 heads give 512 against 4096 for 16.
      matrix(p + "attn_k", {h, kvw}, 1.0f);
      matrix(p + "attn_v", {h, kvw}, 1.0f);
      matrix(p + "attn_output", {qw, h}, 1.0f);
      vec(p + "attn_q_norm", {dh}, 0.1f, 1.0f);
      vec(p + "attn_k_norm", {dh}, 0.1f, 1.0f);
    } else {
      matrix(p + "ssm_in_qkv", {h, qkv}, 1.0f);
      matrix(p + "ssm_in_z", {h, inner}, 1.0f);
      // One output per value head. These two go through vec and stay F32, so the division by the
      // root of h that matrix would do is written out here.
      vec(p + "ssm_in_b", {h, vh}, 1.0f / std::sqrt(static_cast<float>(h)));
      vec(p + "ssm_in_a", {h, vh}, 1.0f / std::sqrt(static_cast<float>(h)));
      // One short kernel for each of the qkv channels, so its second size has to follow the width
      // of ssm_in_qkv.
      vec(p + "ssm_conv1d", {f.kernel, qkv}, 0.5f);
      vec(p + "ssm_dt_bias", {vh}, 0.5f);
      vec(p + "ssm_a_log", {vh}, 0.5f);
      vec(p + "ssm_norm", {f.value_dim}, 0.1f, 1.0f);
      matrix(p + "ssm_out", {inner, h}, 1.0f);
    }
    // One score per expert, kept F32 in every file.
    vec(p + "ffn_gate_inp", {h, e}, 2.0f / std::sqrt(static_cast<float>(h)));
    // The experts of a layer are stacked along the third dimension of one tensor. The scale still
    // follows shape[0], so adding experts does not change the size of the values.
    matrix(p + "ffn_gate_exps", {h, m, e}, 1.0f);
    matrix(p + "ffn_up_exps", {h, m, e}, 1.0f);
    matrix(p + "ffn_down_exps", {m, h, e}, 1.0f);
    matrix(p + "ffn_gate_shexp", {h, s}, 1.0f);
    matrix(p + "ffn_up_shexp", {h, s}, 1.0f);
    matrix(p + "ffn_down_shexp", {s, h}, 1.0f);
    // A single output: one gate value for the shared expert.
    vec(p + "ffn_gate_inp_shexp", {h, 1}, 1.0f / std::sqrt(static_cast<float>(h)));
  }

  // Audio decoder.
  const int64_t av = f.codes;
  // Widened before multiplying, so the product is not formed in 32 bits.
  const int64_t aq = int64_t{f.ad_head_dim} * f.ad_heads;
  const int64_t akv = int64_t{f.ad_head_dim} * f.ad_kv_heads;
  const int64_t ai = f.ad_intermediate;
  // One table for all codebooks after the first: 4 codebooks of 16 codes give 48 rows. It goes
  // through embedding, so a rigged file lifts these rows as well, and adding them to a state keeps
  // its first channel positive.
  embedding("ad.codebook_embd", (int64_t{f.codebooks} - 1) * av);
  // Shared blocks and per-codebook layers have the same tensors and differ only in their prefix,
  // which brings its own trailing dot.
  auto block = [&](const std::string& p) {
    matrix(p + "embd", {h, av}, 3.0f);
    vec(p + "enorm", {h}, 0.1f, 1.0f);
    vec(p + "hnorm", {h}, 0.1f, 1.0f);
    // Takes two vectors of width h joined end to end and brings them back to h.
    matrix(p + "eh_proj", {2 * h, h}, 1.0f);
    vec(p + "final_norm", {h}, 0.1f, 1.0f);
    vec(p + "attn_norm", {h}, 0.1f, 1.0f);
    vec(p + "ffn_norm", {h}, 0.1f, 1.0f);
    matrix(p + "attn_q", {h, aq}, 1.0f);
    matrix(p + "attn_gate", {h, aq}, 1.0f);
    matrix(p + "attn_k", {h, akv}, 1.0f);
    matrix(p + "attn_v", {h, akv}, 1.0f);
    vec(p + "attn_q_norm", {f.ad_head_dim}, 0.1f, 1.0f);
    vec(p + "attn_k_norm", {f.ad_head_dim}, 0.1f, 1.0f);
    matrix(p + "attn_output", {aq, h}, 1.0f);
    matrix(p + "ffn_gate", {h, ai}, 1.0f);
    matrix(p + "ffn_up", {h, ai}, 1.0f);
    matrix(p + "ffn_down", {ai, h}, 1.0f);
  };
  for (uint32_t b = 0; b < f.shared_blocks; ++b) block("ad.shared." + std::to_string(b) + ".");
  // One layer, and below it one head, for each codebook after the first: 4 codebooks give indexes
  // 0 to 2. Written as b + 1 so that a count of 0 does not wrap around.
  for (uint32_t b = 0; b + 1 < f.codebooks; ++b) block("ad.layer." + std::to_string(b) + ".");
  for (uint32_t b = 0; b + 1 < f.codebooks; ++b) matrix("ad.head." + std::to_string(b), {h, av}, 3.0f);

  // Codec.
  auto residual_units = [&](const std::string& p, int64_t width) {
    // The codec tensors from here on have the same names and shapes as those of add_drama3_codec,
    // with other value ranges; a change of layout has to be made in both places.
    for (int u = 0; u < 3; ++u) {
      const std::string r = p + ".res." + std::to_string(u) + ".";
      vec(r + "snake1.alpha", {width}, 0.2f, 1.0f);
      vec(r + "snake1.inv_alpha", {width}, 0.1f, 1.0f);
      half(r + "conv1.weight", {width, width, 7}, 0.5f);
      vec(r + "conv1.bias", {width}, 0.1f);
      vec(r + "snake2.alpha", {width}, 0.2f, 1.0f);
      vec(r + "snake2.inv_alpha", {width}, 0.1f, 1.0f);
      half(r + "conv2.weight", {width, width, 1}, 0.5f);
      vec(r + "conv2.bias", {width}, 0.1f);
    }
  };
  auto convnext = [&](const std::string& p, int64_t width) {
    // Seven taps for each channel, without mixing between channels.
    vec(p + ".dwconv.weight", {width, 7}, 0.3f);
    vec(p + ".dwconv.bias", {width}, 0.1f);
    vec(p + ".norm.weight", {width}, 0.1f, 1.0f);
    vec(p + ".norm.bias", {width}, 0.1f);
    half(p + ".pw1.weight", {width, 4 * width}, 1.0f);
    vec(p + ".pw1.bias", {4 * width}, 0.1f);
    half(p + ".pw2.weight", {4 * width, width}, 1.0f);
    vec(p + ".pw2.bias", {width}, 0.1f);
    vec(p + ".gamma", {width}, 0.1f, 0.5f);
  };
  // Writes the closing norm even with no layers. Its callers pass the latent width, which is what
  // the head_dim key was computed from.
  auto transformer = [&](const std::string& p, uint32_t layers, int64_t width) {
    for (uint32_t l = 0; l < layers; ++l) {
      const std::string b = p + ".blk." + std::to_string(l) + ".";
      vec(b + "attn_norm", {width}, 0.1f, 1.0f);
      half(b + "attn_q", {width, width}, 1.0f);
      half(b + "attn_k", {width, width}, 1.0f);
      half(b + "attn_v", {width, width}, 1.0f);
      half(b + "attn_o", {width, width}, 1.0f);
      vec(b + "attn_scale", {width}, 0.1f, 0.5f);
      vec(b + "ffn_norm", {width}, 0.1f, 1.0f);
      half(b + "ffn_gate", {width, 3 * width}, 1.0f);
      half(b + "ffn_up", {width, 3 * width}, 1.0f);
      half(b + "ffn_down", {3 * width, width}, 1.0f);
      vec(b + "ffn_scale", {width}, 0.1f, 0.5f);
    }
    vec(p + ".norm", {width}, 0.1f, 1.0f);
  };
  // The prefix ends in a dot here, while convnext and transformer add their own. The codebook
  // holds one row of codebook_dim values per code.
  auto quantizer = [&](const std::string& p, int64_t codes) {
    const int64_t dc = f.codebook_dim;
    vec(p + "in_proj.weight", {latent, dc}, 1.0f / std::sqrt(static_cast<float>(latent)));
    vec(p + "in_proj.bias", {dc}, 0.1f);
    vec(p + "out_proj.weight", {dc, latent}, 1.0f / std::sqrt(static_cast<float>(dc)));
    vec(p + "out_proj.bias", {latent}, 0.1f);
    vec(p + "codebook", {dc, codes}, 1.0f);
  };
  const int64_t ce = f.encoder_dim;
  half("codec.enc.in_conv.weight", {1, ce, 7}, 0.5f);
  vec("codec.enc.in_conv.bias", {ce}, 0.1f);
  // Doubles after each block and reaches latent when the loop ends; the closing snake and
  // convolution rely on that.
  int64_t width = ce;
  for (size_t n = 0; n < f.encoder_rates.size(); ++n) {
    const std::string p = "codec.enc.blk." + std::to_string(n);
    const int64_t st = f.encoder_rates[n];
    residual_units(p, width);
    vec(p + ".snake.alpha", {width}, 0.2f, 1.0f);
    vec(p + ".snake.inv_alpha", {width}, 0.1f, 1.0f);
    // Both halves map st * width inputs to twice the width: a rate of 2 at width 4 makes each one
    // 8 by 8.
    half(p + ".down.first", {st * width, 2 * width}, 0.8f);
    half(p + ".down.second", {st * width, 2 * width}, 0.8f);
    vec(p + ".down.bias", {2 * width}, 0.1f);
    // Only the last block has a transformer. Its width, 2 * width, is latent at that point.
    if (n + 1 == f.encoder_rates.size()) transformer(p + ".tf", f.codec_layers, 2 * width);
    width *= 2;
  }
  vec("codec.enc.out_snake.alpha", {latent}, 0.2f, 1.0f);
  vec("codec.enc.out_snake.inv_alpha", {latent}, 0.1f, 1.0f);
  half("codec.enc.out_conv.weight", {latent, latent, 3}, 0.5f);
  vec("codec.enc.out_conv.bias", {latent}, 0.1f);
  const size_t k = f.downsample_factors.size();
  for (size_t n = 0; n < k; ++n) {
    const std::string down = "codec.q.down." + std::to_string(n);
    half(down + ".conv.weight", {f.downsample_factors[n] * latent, latent}, 0.8f);
    vec(down + ".conv.bias", {latent}, 0.1f);
    convnext(down + ".convnext", latent);
    const std::string up = "codec.q.up." + std::to_string(n);
    // The up path runs through the factors backwards: 2 and 3 on the way down become 3 and 2 on
    // the way up.
    half(up + ".conv.weight", {latent, latent, f.downsample_factors[k - 1 - n]}, 0.8f);
    vec(up + ".conv.bias", {latent}, 0.1f);
    convnext(up + ".convnext", latent);
  }
  transformer("codec.q.pre", f.codec_layers, latent);
  transformer("codec.q.post", f.codec_layers, latent);
  quantizer("codec.q.semantic.", av);
  // The semantic quantizer is written just before, so these make up the remaining codebooks - 1.
  for (uint32_t n = 0; n + 1 < f.codebooks; ++n) quantizer("codec.q.residual." + std::to_string(n) + ".", av);
  half("codec.dec.in_conv.weight", {latent, f.decoder_dim, 7}, 0.5f);
  vec("codec.dec.in_conv.bias", {f.decoder_dim}, 0.1f);
  // Halves with each block, so 8 with two rates goes to 4 and then 2. decoder_dim has to be at
  // least 2 to the power of the number of rates, or a width reaches 0.
  int64_t in = f.decoder_dim;
  for (size_t n = 0; n < f.decoder_rates.size(); ++n) {
    const std::string p = "codec.dec.blk." + std::to_string(n);
    const int64_t out = in / 2;
    vec(p + ".snake.alpha", {in}, 0.2f, 1.0f);
    vec(p + ".snake.inv_alpha", {in}, 0.1f, 1.0f);
    // The kernel is twice the rate long: a rate of 2 gives 4 taps.
    half(p + ".up.weight", {in, out, 2 * int64_t{f.decoder_rates[n]}}, 0.8f);
    vec(p + ".up.bias", {out}, 0.1f);
    residual_units(p, out);
    in = out;
  }
  vec("codec.dec.out_snake.alpha", {in}, 0.2f, 1.0f);
  vec("codec.dec.out_snake.inv_alpha", {in}, 0.1f, 1.0f);
  // in now holds the last block's output width, and the codec ends in a single channel.
  half("codec.dec.out_conv.weight", {in, 1, 7}, 0.5f);
  vec("codec.dec.out_conv.bias", {1}, 0.05f);
  return w;
}

}  // namespace speech::fixtures
