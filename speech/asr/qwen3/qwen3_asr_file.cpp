/*
 * Checks a model file's keys in a fixed order and turns their values into the list of tensors the
 * file must hold, with shape and storage. Every check of its own goes through require_in_file with
 * a message that spells out the key, so a file with several faults is reported by the first one in
 * reading order. Values flow downwards: sizes and token lists read early are the operands of later
 * checks and then the dimensions in the specs. The layout function at the end hands the whole
 * check over as a function pointer, so a ModelFile can be opened with it.
 */
#include "speech/asr/qwen3/qwen3_asr_file.h"

#include <cmath>

#include "speech/core/engine.h"
#include "speech/core/error.h"
#include "speech/core/model_keys.h"
#include "speech/core/transformer_decoder.h"

namespace speech {
namespace {

const std::string k = "qwen3-asr.";

// The specs carry the address of this object, not a copy, so it must outlive them. The
// function-local static is built on the first call and then stays for the rest of the program.
const Storage& f32_storage() {
  static const Storage storage = storage_releases_f32();
  return storage;
}
const Storage& f16_storage() {
  static const Storage storage = storage_releases_flagged();
  return storage;
}
const Storage& weight_storage() {
  return storage_releases_of_weight_types();
}

// Refuses a lowercase first byte and a capital anywhere later; digits and other ASCII pass in
// either place. "9english" is accepted, while "EngLish" fails at its fourth byte.
bool good_name(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, a byte above 127 would be negative and slip past the test for 128; the
    // cast prevents that.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 128) return false;
    if (i == 0 && c >= 'a' && c <= 'z') return false;
    if (i > 0 && c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

// Compares by text, not by id. The ids index tokens without a bounds check here, so they must have
// passed read_token_ids with the size of the same list.
bool in_added(const ModelFile& file, const std::vector<std::string>& tokens, const std::vector<int32_t>& added,
              const std::string& key) {
  const std::string text = file.get_string(key);
  for (int32_t id : added) {
    if (tokens[static_cast<size_t>(id)] == text) return true;
  }
  return false;
}

}  // namespace

// For a width of 1 or more each step is a halving rounded up: 128 gives 64, 32, 16, and 129 gives
// 65, 33, 17. A width of 1 stays 1.
int64_t qwen3_asr_halved(int64_t width) {
  for (int i = 0; i < 3; ++i) width = (width - 1) / 2 + 1;
  return width;
}

// Ids come back in the file's order. An empty array passes both checks, so a caller that needs at
// least one id has to test for it.
std::vector<int32_t> read_token_ids(const ModelFile& file, const std::string& key, size_t token_count, bool sorted) {
  std::vector<int32_t> ids = file.get_i32_array(key);
  bool in_range = true;
  for (int32_t id : ids) in_range = in_range && id >= 0 && static_cast<size_t>(id) < token_count;
  require_in_file(in_range, file, key + " holds an id that is not one of the tokenizer's tokens");
  if (sorted) {
    bool ascending = true;
    // Comparing neighbours is enough for the whole array, and the strict comparison also catches
    // repeats: {5, 5} and {7, 3} both fail.
    for (size_t i = 1; i < ids.size(); ++i) ascending = ascending && ids[i] > ids[i - 1];
    require_in_file(ascending, file, key + " is not sorted without repeats");
  }
  return ids;
}

std::vector<TensorSpec> qwen3_asr_layout(const ModelFile& file) {
  // 1-2: task, language use, languages and their names.
  check_speech_keys(file, "recognition", "steers");
  const std::vector<std::string> names = file.get_string_array(k + "language_names");
  const std::vector<std::string> languages = file.get_string_array(key::languages);
  // The prompt later uses a language's index in general.languages to pick from the names, so the
  // two arrays must have the same length.
  bool names_ok = names.size() == languages.size();
  for (const std::string& name : names) names_ok = names_ok && good_name(name);
  require_in_file(names_ok, file,
                  "qwen3-asr.language_names does not have one name per language of general.languages, in ASCII "
                  "with only its first letter a capital");
  // 3-7: front end and audio.
  const int64_t n_fft = file.get_size(k + "frontend.n_fft");
  const int64_t n_mels = file.get_size(k + "frontend.n_mels");
  // The result is dropped on purpose: the call is here for the getter's own handling of the key,
  // as with the other bare get calls below.
  file.get_size(k + "frontend.hop_length");
  // The filterbank's bin count below is n_fft / 2 + 1, which needs an exact half.
  require_in_file(n_fft % 2 == 0, file, "qwen3-asr.frontend.n_fft is odd");
  const float log_floor = file.get_f32(k + "frontend.log_floor");
  const float dynamic_range = file.get_f32(k + "frontend.dynamic_range");
  const float log_offset = file.get_f32(k + "frontend.log_offset");
  const float log_divisor = file.get_f32(k + "frontend.log_divisor");
  // The finiteness tests also refuse NaN. A dynamic range of 0 and a negative offset or divisor
  // are allowed; the divisor just may not be 0.
  require_in_file(std::isfinite(log_floor) && std::isfinite(dynamic_range) && std::isfinite(log_offset) &&
                      std::isfinite(log_divisor) && log_floor > 0 && dynamic_range >= 0 && log_divisor != 0,
                  file, "qwen3-asr.frontend.log_floor, dynamic_range, log_offset or log_divisor is out of its range");
  const int64_t min_samples = file.get_size(k + "audio.min_samples");
  // The comparison is strict: with n_fft 400, 200 samples are refused and 201 accepted.
  require_in_file(min_samples > n_fft / 2, file,
                  "qwen3-asr.audio.min_samples does not exceed half of qwen3-asr.frontend.n_fft");
  const int64_t max_samples = file.get_size(k + "audio.max_samples");
  require_in_file(max_samples >= min_samples, file, "qwen3-asr.audio.max_samples is below qwen3-asr.audio.min_samples");
  file.get_size(k + "audio.split_search_samples");
  file.get_size(k + "audio.split_window_samples");
  // 8-10: encoder.
  const int64_t d = file.get_size(k + "encoder.d_model");
  const int64_t h = file.get_size(k + "encoder.num_heads");
  const int64_t f = file.get_size(k + "encoder.ffn_dim");
  const int layers = file.get_count(k + "encoder.num_layers");
  // Three conditions share one message: 6 with 3 heads passes, 9 with 3 is odd, 8 with 3 is no
  // multiple, and 2 with 1 is too small.
  require_in_file(d % h == 0 && d % 2 == 0 && d >= 4, file,
                  "qwen3-asr.encoder.d_model is not a multiple of qwen3-asr.encoder.num_heads, or odd, or below 4");
  const int64_t chunk = file.get_size(k + "encoder.chunk_frames");
  const int64_t window = file.get_size(k + "encoder.window_frames");
  require_in_file(window % chunk == 0, file,
                  "qwen3-asr.encoder.window_frames is not a multiple of qwen3-asr.encoder.chunk_frames");
  const float eps = file.get_f32(k + "encoder.norm_eps");
  const float timescale = file.get_f32(k + "encoder.max_timescale");
  require_in_file(std::isfinite(eps) && eps >= 0 && std::isfinite(timescale) && timescale > 0, file,
                  "qwen3-asr.encoder.norm_eps or max_timescale is out of its range");
  // 11-12: decoder.
  const DecoderConfig config = read_decoder_config(file, k + "decoder");
  const int64_t hidden = config.hidden_size;
  const int64_t vocab = file.get_size(k + "decoder.vocab_size");
  const int64_t max_positions = file.get_size(k + "decoder.max_position_embeddings");
  // 13-15: prompt and output.
  file.get_string(k + "prompt.before_context");
  file.get_string(k + "prompt.before_audio");
  file.get_string(k + "prompt.after_audio");
  const std::string prefix = file.get_string(k + "prompt.language_prefix");
  bool ascii = true;
  for (char c : prefix) ascii = ascii && static_cast<unsigned char>(c) < 128;
  require_in_file(ascii, file, "qwen3-asr.prompt.language_prefix is not ASCII");
  file.get_size(k + "output.repetition_threshold");
  file.get_size(k + "output.repetition_max_period");
  // 16-20: tokenizer and generation.
  const std::vector<std::string> tokens = file.get_string_array(k + "tokenizer.tokens");
  file.get_string_array(k + "tokenizer.merges");
  // Fewer tokens than vocab is allowed; the embedding table then has rows past the last token.
  require_in_file(static_cast<int64_t>(tokens.size()) <= vocab, file,
                  "qwen3-asr.tokenizer.tokens has more tokens than qwen3-asr.decoder.vocab_size");
  const std::vector<int32_t> added = read_token_ids(file, k + "tokenizer.added_ids", tokens.size(), true);
  const std::vector<int32_t> special = read_token_ids(file, k + "tokenizer.special_ids", tokens.size(), true);
  bool special_added = true;
  // A special id that is not an added token fails. Both lists have passed the range check by now,
  // and the search is a plain scan per id.
  for (int32_t id : special) {
    bool found = false;
    for (int32_t a : added) found = found || a == id;
    special_added = special_added && found;
  }
  require_in_file(special_added, file,
                  "qwen3-asr.tokenizer.special_ids holds an id that is not one of qwen3-asr.tokenizer.added_ids");
  // The prompt and the model resolve these two texts to ids when they are constructed, so an
  // unknown text is refused here already.
  for (const char* part : {"asr_text", "audio_token"}) {
    require_in_file(in_added(file, tokens, added, k + "prompt." + part), file,
                    std::string("qwen3-asr.prompt.") + part + " is not one of the tokenizer's added tokens");
  }
  // Unsorted on purpose: generation only asks whether an id is in the list, so {9, 2} is as good
  // as {2, 9}.
  const std::vector<int32_t> eos = read_token_ids(file, k + "generation.eos_ids", tokens.size(), false);
  require_in_file(!eos.empty(), file, "qwen3-asr.generation.eos_ids is empty");
  // Without a limit of its own the model's pieces are limited by their audio.
  if (gguf_find_key(file.keys(), (k + "generation.max_new_tokens").c_str()) >= 0) {
    const int64_t max_new = file.get_size(k + "generation.max_new_tokens");
    require_in_file(max_new < max_positions, file,
                    "qwen3-asr.generation.max_new_tokens leaves the decoder no position for the prompt");
  }
  // 21: channels of the convolutions.
  const int64_t ch = file.dimension("enc.conv.1.weight", 3);

  // 22: the tensors.
  const int64_t bins = n_fft / 2 + 1;
  // The convolutions shrink the mel axis, and enc.conv_out takes channels times what is left: 128
  // mels leave 16, so 8 channels give a width of 128.
  const int64_t freq = qwen3_asr_halved(n_mels);
  const Storage* f32 = &f32_storage();
  const Storage* f16 = &f16_storage();
  const Storage* w = &weight_storage();
  // The layout test addresses these entries by index, so a new tensor here shifts the positions it
  // expects.
  std::vector<TensorSpec> specs = {
      {"frontend.window", {n_fft, 1, 1, 1}, f32},
      {"frontend.filterbank", {bins, n_mels, 1, 1}, f32},
      {"enc.conv.1.weight", {3, 3, 1, ch}, f16},
      {"enc.conv_out.weight", {ch * freq, d, 1, 1}, w},
      {"enc.norm.weight", {d, 1, 1, 1}, f32},
      {"enc.norm.bias", {d, 1, 1, 1}, f32},
      {"proj.1.weight", {d, d, 1, 1}, w},
      {"proj.1.bias", {d, 1, 1, 1}, f32},
      {"proj.2.weight", {d, hidden, 1, 1}, w},
      {"proj.2.bias", {hidden, 1, 1, 1}, f32},
      {"dec.token_embd", {hidden, vocab, 1, 1}, w},
  };
  // A head trained apart from the embedding has a table of its own.
  if (gguf_find_tensor(file.keys(), "dec.output") >= 0) specs.push_back({"dec.output", {hidden, vocab, 1, 1}, w});
  for (int c = 1; c <= 3; ++c) {
    const std::string name = "enc.conv." + std::to_string(c);
    // The first convolution reads a single input channel and its weight is already in the list
    // above; adding it again here would list it twice.
    if (c > 1) specs.push_back({name + ".weight", {3, 3, ch, ch}, f16});
    specs.push_back({name + ".bias", {ch, 1, 1, 1}, f32});
  }
  // Each encoder layer gets these 16 tensors. The feed-forward pair widens d to f and narrows it
  // back, so the two weights have swapped shapes.
  add_block_specs(specs, "enc.blk.", layers,
                  {{"attn_norm.weight", {d, 1, 1, 1}, f32},
                   {"attn_norm.bias", {d, 1, 1, 1}, f32},
                   {"attn_q.weight", {d, d, 1, 1}, w},
                   {"attn_q.bias", {d, 1, 1, 1}, f32},
                   {"attn_k.weight", {d, d, 1, 1}, w},
                   {"attn_k.bias", {d, 1, 1, 1}, f32},
                   {"attn_v.weight", {d, d, 1, 1}, w},
                   {"attn_v.bias", {d, 1, 1, 1}, f32},
                   {"attn_out.weight", {d, d, 1, 1}, w},
                   {"attn_out.bias", {d, 1, 1, 1}, f32},
                   {"ffn_norm.weight", {d, 1, 1, 1}, f32},
                   {"ffn_norm.bias", {d, 1, 1, 1}, f32},
                   {"ffn_up.weight", {d, f, 1, 1}, w},
                   {"ffn_up.bias", {f, 1, 1, 1}, f32},
                   {"ffn_down.weight", {f, d, 1, 1}, w},
                   {"ffn_down.bias", {d, 1, 1, 1}, f32}});
  add_decoder_specs(specs, "dec", config, *w);
  return specs;
}

// Stores the function itself, not its result, because the specs depend on values that are known
// only once a file is being read.
Layout qwen3_asr_file_layout() {
  Layout layout;
  layout.architecture = "qwen3-asr";
  layout.number = 1;
  layout.advice = family_advice("qwen3-asr");
  layout.specs = qwen3_asr_layout;
  return layout;
}

}  // namespace speech
