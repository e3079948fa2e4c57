/*
 * Checks the keys of a Qwen3-TTS model file against each other and works out from them which
 * tensors the file must hold, with their shapes and storage. The layout carries qwen3_tts_tensors
 * as its specs function. Keys are checked first, then the widths that are read from tensors, and
 * the list is built last, because its shapes are computed from those numbers. The first
 * disagreement is the one reported, so the order of the checks matters to whoever reads the error.
 * The prompt and synthesis code later use these ids and sizes without checking them again.
 */
#include "speech/tts/qwen3/qwen3_tts_file.h"

#include <algorithm>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/core/synthesis.h"
#include "speech/core/transformer_decoder.h"

namespace speech {
namespace {

const std::string q = "qwen3-tts.";

const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
const Storage& half_storage() {
  static const Storage storage = storage_releases_flagged();
  return storage;
}
const Storage& weight_storage() {
  return storage_releases_of_weight_types();
}

bool one_of(const std::string& value, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// The values are dropped, as the reads themselves are the check; no range is tested here.
void require_sampling_keys(const ModelFile& file, const std::string& prefix) {
  file.get_bool(prefix + "do_sample");
  file.get_f32(prefix + "temperature");
  file.get_u32(prefix + "top_k");
  file.get_f32(prefix + "top_p");
  file.get_f32(prefix + "repetition_penalty");
}

// Each stage owns tensors, so a list longer than the file's tensor count cannot be real. The bound
// also keeps the per-stage loops of qwen3_tts_tensors within the size of the file. An empty list
// passes and means no stages.
std::vector<int32_t> read_stage_strides(const ModelFile& file, const std::string& key) {
  const std::vector<int32_t> strides = file.get_i32_array(key);
  bool good = static_cast<int64_t>(strides.size()) <= file.tensor_count();
  for (int32_t s : strides) good = good && s >= 1;
  require_in_file(good, file, key + " holds a stride below 1 or names more stages than the file holds tensors");
  return strides;
}

// Uses keys and tensor dimensions only, no tensor data. Loops that index parallel arrays rely on
// the size checks just above them, so such a check must not move below its loop.
std::vector<TensorSpec> qwen3_tts_tensors(const ModelFile& file) {
  check_speech_keys(file, "synthesis", "steers");
  const std::vector<std::string> languages = file.get_string_array(key::languages);
  const std::vector<std::string> voices = file.get_string_array(key::voices);
  bool sorted = !voices.empty();
  // Comparing neighbours is enough for the whole list. Equal names pass, so {a, b, b} counts as
  // sorted, while an empty list fails through the start value.
  for (size_t i = 1; sorted && i < voices.size(); ++i) sorted = !(voices[i] < voices[i - 1]);
  require_in_file(sorted, file, std::string(key::voices) + " is empty or not sorted");
  const std::vector<std::string> voice_languages = file.get_string_array(key::voice_languages);
  const std::vector<std::string> genders = file.get_string_array(key::voice_genders);
  const std::vector<std::string> descriptions = file.get_string_array(key::voice_descriptions);
  require_in_file(voice_languages.size() == voices.size() && genders.size() == voices.size() &&
                      descriptions.size() == voices.size(),
                  file,
                  std::string(key::voice_languages) + ", " + key::voice_genders + " and " + key::voice_descriptions +
                      " do not each have one entry per voice");
  for (size_t i = 0; i < voices.size(); ++i) {
    require_in_file(one_of(voice_languages[i], languages), file,
                    "the voice " + voices[i] + " speaks " + voice_languages[i] + ", which is not one of general.languages");
    require_in_file(genders[i] == "female" || genders[i] == "male", file,
                    "the gender of the voice " + voices[i] + " is neither female nor male");
  }
  const DecoderConfig talker = read_decoder_config(file, q + "talker");
  const DecoderConfig predictor = read_decoder_config(file, q + "code_predictor");
  const int64_t vt = file.get_size(q + "talker.vocab_size");
  const int64_t vc = file.get_size(q + "code_predictor.vocab_size");
  const int64_t groups = file.get_count(q + "talker.num_code_groups");
  // The cp.codec_embd and cp.head tables are numbered 0 to groups - 2, so one group would leave
  // the predictor without any.
  require_in_file(groups >= 2, file,
                  "qwen3-tts.talker.num_code_groups is 1, where the code predictor predicts the codes after a frame's "
                  "first");
  for (const char* id : {"codec_bos_id", "codec_eos_token_id", "codec_pad_id", "codec_think_id", "codec_nothink_id",
                         "codec_think_bos_id", "codec_think_eos_id"}) {
    require_in_file(file.get_u32(q + "talker." + id) < vt, file,
                    "qwen3-tts.talker." + std::string(id) + " is not in the talker's vocabulary");
  }
  // The talker can sample vt - suppressed codes: with vt 10 and 4 suppressed there are 6, and the
  // codebooks checked further down then need at least 6 entries.
  const int64_t suppressed = file.get_u32(q + "talker.suppressed_tokens");
  require_in_file(suppressed < vt, file, "qwen3-tts.talker.suppressed_tokens leaves the talker no code to sample");
  const int64_t tokens = static_cast<int64_t>(file.get_string_array(q + "tokenizer.tokens").size());
  file.get_string_array(q + "tokenizer.merges");
  for (const char* id : {"tts_bos_token_id", "tts_eos_token_id", "tts_pad_token_id", "im_start_token_id",
                         "im_end_token_id", "assistant_token_id", "newline_token_id"}) {
    require_in_file(file.get_u32(q + "text." + id) < tokens, file,
                    "qwen3-tts.text." + std::string(id) + " is not one of qwen3-tts.tokenizer.tokens");
  }
  const std::vector<int32_t> language_ids = file.get_i32_array(q + "language_ids");
  const std::vector<int32_t> speaker_ids = file.get_i32_array(q + "speaker_ids");
  const std::vector<int32_t> dialect_ids = file.get_i32_array(q + "dialect_ids");
  require_in_file(language_ids.size() == languages.size(), file, "qwen3-tts.language_ids does not have one id per language");
  require_in_file(speaker_ids.size() == voices.size() && dialect_ids.size() == voices.size(), file,
                  "qwen3-tts.speaker_ids and qwen3-tts.dialect_ids do not each have one id per voice");
  const int32_t vocabulary = static_cast<int32_t>(vt);
  require_in_file(ids_valid(language_ids, vocabulary) && ids_valid(speaker_ids, vocabulary), file,
                  "qwen3-tts.language_ids or qwen3-tts.speaker_ids holds an id outside the talker's vocabulary");
  // -1 marks a voice without a dialect; Qwen3TtsPrompt::language_id takes an id from 0 up as one.
  require_in_file(ids_valid_or_unset(dialect_ids, vocabulary), file,
                  "qwen3-tts.dialect_ids holds an id that is neither -1 nor in the talker's vocabulary");
  const std::string dialect_language = file.get_string(q + "dialect_language");
  require_in_file(one_of(dialect_language, languages), file,
                  "qwen3-tts.dialect_language is " + dialect_language + ", which is not one of general.languages");
  const uint32_t min_frames = file.get_u32(q + "generation.min_frames");
  const int64_t max_frames = file.get_size(q + "generation.max_frames");
  // The prompt takes up to 11 positions besides the text, as build_prefill lays it out, and each
  // frame takes one more. With 100 positions and 80 frames, 91 is below 100 and 9 text tokens fit;
  // with 89 frames none would, and the file is refused. qwen3_tts_max_text_tokens subtracts the
  // same 11, so the two must change together.
  bool frames_fit = min_frames <= static_cast<uint64_t>(max_frames);
  if (frames_fit) frames_fit = max_frames + 11 < file.get_size(q + "talker.max_position_embeddings");
  require_in_file(frames_fit, file,
                  "qwen3-tts.generation.max_frames is below min_frames or leaves the talker no position for a text");
  require_sampling_keys(file, q + "generation.talker.");
  require_sampling_keys(file, q + "generation.code_predictor.");

  const int64_t latent = file.get_size(q + "codec.latent_dim");
  const int64_t codebook = file.get_size(q + "codec.codebook_dim");
  const int64_t hx = file.get_size(q + "codec.hidden_size");
  const int64_t heads = file.get_size(q + "codec.num_attention_heads");
  const int64_t head_dim = file.get_size(q + "codec.head_dim");
  const int layers = file.get_count(q + "codec.num_hidden_layers");
  file.get_size(q + "codec.sliding_window");
  file.get_f32(q + "codec.rms_norm_eps");
  file.get_f32(q + "codec.rope_theta");
  const int64_t quantizers = file.get_size(q + "codec.num_quantizers");
  // A frame carries one code for each quantizer, so the talker and the codec must agree on the
  // number.
  require_in_file(quantizers == groups, file, "qwen3-tts.codec.num_quantizers differs from qwen3-tts.talker.num_code_groups");
  require_in_file(file.get_u32(q + "codec.num_key_value_heads") == heads, file,
                  "the codec's transformer has fewer key/value heads than query heads, which this reader does not run");
  require_in_file(head_dim % 2 == 0, file, "qwen3-tts.codec.head_dim is odd, where RoPE turns pairs of channels");
  require_in_file(codebook % 2 == 0, file, "qwen3-tts.codec.codebook_dim is odd, where the codebooks are half its width");
  const std::vector<int32_t> ratios = read_stage_strides(file, q + "codec.upsampling_ratios");
  const std::vector<int32_t> rates = read_stage_strides(file, q + "codec.upsample_rates");
  // The product is held at 2^31 once it gets there. Strides are at least 1, so it cannot fall
  // back, and 2^31 times an int32 stays below 2^63, so a long list cannot overflow it. Strides
  // 65536, 65536 and 2 give 65536, 2^31 and 2^31 again, which the check below refuses.
  int64_t product = 1;
  for (const auto* list : {&ratios, &rates}) {
    for (int32_t s : *list) product = std::min<int64_t>(product * s, int64_t{2147483648});
  }
  require_in_file(product <= 2147483647, file, "the codec's strides give a frame more samples than Vosquet counts");

  // These widths are read from one tensor and then required of the others: e, for instance, must
  // also fit talker.text_proj.fc1 and fc2.
  const int64_t e = file.dimension("talker.text_embd", 0);
  const int64_t rows = file.dimension("talker.text_embd", 1);
  require_in_file(rows >= tokens, file, "talker.text_embd has fewer rows than qwen3-tts.tokenizer.tokens has tokens");
  const int64_t k = file.dimension("codec.vq.first.codebook.0", 1);
  // A sampled code picks a codebook entry, so k must cover both the talker's codes and the
  // predictor's. The first codebook's k is then required of all the others.
  require_in_file(k >= vt - suppressed && k >= vc, file,
                  "the codec's codebooks have fewer entries than the talker or the code predictor has codes");
  const int64_t c0 = file.dimension("codec.dec.in_conv.weight", 1);
  const int64_t ff = file.dimension("codec.tf.blk.0.ffn_gate", 1);
  // widths[j] enters decoder block j and widths[j + 1] leaves it, so there is one entry more than
  // there are rates. With c0 = 24 and three rates the list is 24, 12, 6, 3. The last width may be
  // odd, but a fourth rate would be refused at 3.
  std::vector<int64_t> widths = {c0};
  for (size_t j = 0; j < rates.size(); ++j) {
    require_in_file(widths.back() % 2 == 0, file,
                    "codec.dec.in_conv.weight has " + std::to_string(c0) +
                        " outputs, which the codec's decoder blocks cannot each halve");
    widths.push_back(widths.back() / 2);
  }

  const int64_t ht = talker.hidden_size;
  const int64_t hc = predictor.hidden_size;
  const Storage& w = weight_storage();
  const Storage& h = half_storage();
  const Storage& f = f32_storage();
  // Shapes give the row length first: talker.text_embd is {e, rows}, matching dimensions 0 and 1
  // read above.
  std::vector<TensorSpec> list = {
      tensor_entry("talker.text_embd", {e, rows}, w),
      tensor_entry("talker.text_proj.fc1.weight", {e, e}, w),
      tensor_entry("talker.text_proj.fc1.bias", {e}, f),
      tensor_entry("talker.text_proj.fc2.weight", {e, ht}, w),
      tensor_entry("talker.text_proj.fc2.bias", {ht}, f),
      tensor_entry("talker.codec_embd", {ht, vt}, w),
      tensor_entry("talker.codec_head", {ht, vt}, w),
  };
  add_decoder_specs(list, "talker", talker, w);
  add_decoder_specs(list, "cp", predictor, w);
  // One table and one head for each code after a frame's first: 16 groups give 0 to 14. The tables
  // have the talker's width ht, while the heads read the predictor's hc.
  for (int64_t i = 0; i + 1 < groups; ++i) list.push_back(tensor_entry("cp.codec_embd." + std::to_string(i), {ht, vc}, w));
  for (int64_t i = 0; i + 1 < groups; ++i) list.push_back(tensor_entry("cp.head." + std::to_string(i), {hc, vc}, w));
  // Bridges the two widths; when they are equal, no projection is listed.
  if (ht != hc) {
    list.push_back(tensor_entry("cp.in_proj.weight", {ht, hc}, w));
    list.push_back(tensor_entry("cp.in_proj.bias", {hc}, f));
  }
  const int64_t cn = widths.back();
  for (TensorSpec t : std::vector<TensorSpec>{
           tensor_entry("codec.vq.first.codebook.0", {codebook / 2, k}, f),
           tensor_entry("codec.vq.first.out_proj", {codebook / 2, codebook}, f),
           tensor_entry("codec.vq.rest.out_proj", {codebook / 2, codebook}, f),
           tensor_entry("codec.pre_conv.weight", {codebook, latent, 3}, h),
           tensor_entry("codec.pre_conv.bias", {latent}, f),
           tensor_entry("codec.tf.in_proj.weight", {latent, hx}, h),
           tensor_entry("codec.tf.in_proj.bias", {hx}, f),
           tensor_entry("codec.tf.out_proj.weight", {hx, latent}, h),
           tensor_entry("codec.tf.out_proj.bias", {latent}, f),
           tensor_entry("codec.tf.norm", {hx}, f),
           tensor_entry("codec.dec.in_conv.weight", {latent, c0, 7}, h),
           tensor_entry("codec.dec.in_conv.bias", {c0}, f),
           tensor_entry("codec.dec.out_snake.alpha", {cn}, f),
           tensor_entry("codec.dec.out_snake.inv_beta", {cn}, f),
           tensor_entry("codec.dec.out_conv.weight", {cn, 1, 7}, h),
           tensor_entry("codec.dec.out_conv.bias", {1}, f),
       }) {
    list.push_back(std::move(t));
  }
  // The first quantizer has its own codebook above, so the others are numbered from 0 to
  // quantizers - 2.
  for (int64_t i = 0; i + 1 < quantizers; ++i) {
    list.push_back(tensor_entry("codec.vq.rest.codebook." + std::to_string(i), {codebook / 2, k}, f));
  }
  // The heads together need not be hx wide: 4 heads of 8 make 32 whatever hx is, and attn_o brings
  // that back to hx.
  const int64_t attention = heads * head_dim;
  add_block_specs(list, "codec.tf.blk.", layers,
                  {tensor_entry("attn_norm", {hx}, f), tensor_entry("ffn_norm", {hx}, f), tensor_entry("attn_q", {hx, attention}, h),
                   tensor_entry("attn_k", {hx, attention}, h), tensor_entry("attn_v", {hx, attention}, h),
                   tensor_entry("attn_o", {attention, hx}, h), tensor_entry("attn_scale", {hx}, f), tensor_entry("ffn_gate", {hx, ff}, h),
                   tensor_entry("ffn_up", {hx, ff}, h), tensor_entry("ffn_down", {ff, hx}, h), tensor_entry("ffn_scale", {hx}, f)});
  for (size_t j = 0; j < ratios.size(); ++j) {
    const std::string p = "codec.up." + std::to_string(j) + ".";
    // The kernel of tconv is as long as its stride, so the outputs of neighbouring steps do not
    // overlap. dwconv has 7 taps of its own for each channel, which is why its shape has only two
    // dimensions.
    for (TensorSpec t : std::vector<TensorSpec>{
             tensor_entry(p + "tconv.weight", {latent, latent, ratios[j]}, h), tensor_entry(p + "tconv.bias", {latent}, f),
             tensor_entry(p + "dwconv.weight", {latent, 7}, f), tensor_entry(p + "dwconv.bias", {latent}, f),
             tensor_entry(p + "norm.weight", {latent}, f), tensor_entry(p + "norm.bias", {latent}, f),
             tensor_entry(p + "pw1.weight", {latent, 4 * latent}, h), tensor_entry(p + "pw1.bias", {4 * latent}, f),
             tensor_entry(p + "pw2.weight", {4 * latent, latent}, h), tensor_entry(p + "pw2.bias", {latent}, f),
             tensor_entry(p + "gamma", {latent}, f)}) {
      list.push_back(std::move(t));
    }
  }
  for (size_t j = 0; j < rates.size(); ++j) {
    const std::string p = "codec.dec.blk." + std::to_string(j) + ".";
    const int64_t in = widths[j];
    const int64_t out = widths[j + 1];
    list.push_back(tensor_entry(p + "snake.alpha", {in}, f));
    list.push_back(tensor_entry(p + "snake.inv_beta", {in}, f));
    // The kernel is two strides long, so each step's output overlaps the next by one stride: at
    // rate 8 it has 16 taps, and 8 samples also depend on the following step.
    list.push_back(tensor_entry(p + "tconv.weight", {in, out, 2 * static_cast<int64_t>(rates[j])}, h));
    list.push_back(tensor_entry(p + "tconv.bias", {out}, f));
    for (int r = 0; r < 3; ++r) {
      const std::string u = p + "res." + std::to_string(r) + ".";
      for (TensorSpec t : std::vector<TensorSpec>{
               tensor_entry(u + "snake1.alpha", {out}, f), tensor_entry(u + "snake1.inv_beta", {out}, f),
               tensor_entry(u + "conv1.weight", {out, out, 7}, h), tensor_entry(u + "conv1.bias", {out}, f),
               tensor_entry(u + "snake2.alpha", {out}, f), tensor_entry(u + "snake2.inv_beta", {out}, f),
               tensor_entry(u + "conv2.weight", {out, out, 1}, h), tensor_entry(u + "conv2.bias", {out}, f)}) {
        list.push_back(std::move(t));
      }
    }
  }
  return list;
}

Layout qwen3_tts_file_layout() {
  Layout layout;
  layout.architecture = "qwen3-tts";
  layout.number = 1;
  layout.advice = family_advice("qwen3-tts");
  layout.specs = qwen3_tts_tensors;
  // The talker's and the code predictor's matrices only multiply rows; their embedding tables
  // are gathered and read back, and the codec's weights are F16.
  layout.multiplied_only = [](const std::string& n) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // embedding tables talker.text_embd, talker.codec_embd and cp.codec_embd match none of these
    // names, and a new matrix counts as multiplied only once it is named here.
    return n.rfind("talker.blk.", 0) == 0 || n.rfind("cp.blk.", 0) == 0 || n.rfind("cp.head.", 0) == 0 ||
           n.rfind("talker.text_proj.", 0) == 0 || n == "talker.codec_head" || n == "cp.in_proj.weight";
  };
  // Layer counts differ between files, so the groups are built from the file at hand.
  layout.joined = [](const ModelFile& file) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    add_decoder_groups(groups, "talker", read_decoder_config(file, "qwen3-tts.talker").num_hidden_layers);
    add_decoder_groups(groups, "cp", read_decoder_config(file, "qwen3-tts.code_predictor").num_hidden_layers);
    return groups;
  };
  return layout;
}

}  // namespace speech
