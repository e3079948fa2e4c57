// Qwen3-ASR as Qwen publishes it (Qwen/Qwen3-ASR-0.6B, -1.7B and their -hf versions): the
// thinker's audio tower and text model become the qwen3-asr layout's encoder and decoder.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"

namespace speech::import {
namespace fs = std::filesystem;
namespace {

// The names the model writes for its languages, and their ISO 639 codes.
const std::map<std::string, std::string>& language_codes() {
  // Looked up by exact spelling, case included. plan_qwen3_asr refuses a checkpoint that lists a
  // name absent here, so a new language needs its row before such a checkpoint can be imported.
  static const std::map<std::string, std::string> codes = {
      {"Arabic", "ar"},     {"Cantonese", "yue"}, {"Chinese", "zh"},    {"Czech", "cs"},      {"Danish", "da"},
      {"Dutch", "nl"},      {"English", "en"},    {"Filipino", "fil"},  {"Finnish", "fi"},    {"French", "fr"},
      {"German", "de"},     {"Greek", "el"},      {"Hindi", "hi"},      {"Hungarian", "hu"},  {"Indonesian", "id"},
      {"Italian", "it"},    {"Japanese", "ja"},   {"Korean", "ko"},     {"Macedonian", "mk"}, {"Malay", "ms"},
      {"Persian", "fa"},    {"Polish", "pl"},     {"Portuguese", "pt"}, {"Romanian", "ro"},   {"Russian", "ru"},
      {"Spanish", "es"},    {"Swedish", "sv"},    {"Thai", "th"},       {"Turkish", "tr"},    {"Vietnamese", "vi"},
  };
  return codes;
}

// This and kAsrText must stay above kPromptTokens, which copies them: globals of one source file
// are initialized in the order they are defined.
const std::string kAudioToken = "<|audio_pad|>";
const std::string kAsrText = "<asr_text>";
// read_tokenizer refuses a tokenizer that lacks one of these as an added token, since the prompt
// keys written by plan_qwen3_asr spell them out.
const std::vector<std::string> kPromptTokens = {"<|im_start|>",    "<|im_end|>",  "<|audio_start|>",
                                                "<|audio_end|>",   kAudioToken,   kAsrText};

// One halving, rounded up, for each of the three convolutions: 128 goes to 64, 32 and 16, and 5
// goes to 3, 2 and 1. The result sets the input width of conv_out.
int64_t halved(int64_t width) {
  for (int i = 0; i < 3; ++i) width = (width - 1) / 2 + 1;
  return width;
}

// The Slaney mel scale, as the feature extractor computes it in double precision.
double slaney_mel(double hz) {
  // Linear below 1000 Hz and logarithmic from there on. The two meet at 15: 3 * 1000 / 200 is 15,
  // and the logarithm is 0 at 1000 Hz. 6400 Hz gives 15 + 27 = 42.
  if (hz >= 1000.0) return 15.0 + std::log(std::max(hz, 1e-10) / 1000.0) / (std::log(6.4) / 27.0);
  return 3.0 * hz / 200.0;
}

double slaney_hz(double mel) {
  if (mel >= 15.0) return 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0));
  return 200.0 * mel / 3.0;
}

// NumPy's linspace: i * step + start, the last point exactly `stop`.
std::vector<double> linspace(double start, double stop, int64_t count) {
  std::vector<double> out(static_cast<size_t>(count));
  const int64_t div = count - 1;
  if (div > 0) {
    const double delta = stop - start;
    const double step = delta / static_cast<double>(div);
    for (int64_t i = 0; i < count; ++i) {
      // A step of 0 with more than one point means that the range is empty or so small that the
      // division underflowed. Dividing i first then keeps what precision there is, as NumPy does.
      const double scaled = step == 0 ? static_cast<double>(i) / static_cast<double>(div) * delta
                                      : static_cast<double>(i) * step;
      out[static_cast<size_t>(i)] = scaled + start;
    }
    // Overwrites the rounding error that i * step + start may leave in the last point.
    out.back() = stop;
  } else if (count == 1) {
    // One point is `start`, not `stop`; a count of 0 leaves the list empty.
    out[0] = start;
  }
  return out;
}

// Triangular filters equally spaced on the Slaney mel scale from 0 Hz to half the sample rate,
// each scaled to unit area: n_mels rows of n_fft/2+1 weights.
std::vector<float> mel_filterbank(int64_t sample_rate, int64_t n_fft, int64_t n_mels) {
  const double nyquist = static_cast<double>(sample_rate) / 2.0;
  // With 16000 Hz and an n_fft of 400 this is 201 bins, 40 Hz apart, the last at 8000 Hz.
  const std::vector<double> bins = linspace(0.0, nyquist, n_fft / 2 + 1);
  // Two more edges than filters, since filter m spans the edges m to m + 2 and peaks at m + 1;
  // neighbours therefore overlap by half. The edges are evenly spaced in mel and turned back to Hz
  // afterwards.
  std::vector<double> edges = linspace(slaney_mel(0.0), slaney_mel(nyquist), n_mels + 2);
  for (double& e : edges) e = slaney_hz(e);
  std::vector<float> bank;
  bank.reserve(static_cast<size_t>(n_mels) * bins.size());
  for (int64_t m = 0; m < n_mels; ++m) {
    const double low = edges[static_cast<size_t>(m)], centre = edges[static_cast<size_t>(m) + 1],
                 high = edges[static_cast<size_t>(m) + 2];
    // A triangle of height 1 over this base has the area (high - low) / 2, so this factor brings
    // it to 1.
    const double scale = 2.0 / (high - low);
    for (double bin : bins) {
      // Each slope is 1 at the centre and negative beyond its own edge, so the smaller of the two,
      // cut off at 0, is the triangle. With edges 0, 100 and 200, the bin at 50 has slopes 0.5 and
      // 1.5, takes 0.5, and is scaled by 0.01 to 0.005.
      const double rising = (bin - low) / (centre - low);
      const double falling = (high - bin) / (high - centre);
      // NumPy's minimum and maximum carry a NaN through.
      double lower = std::isnan(rising) || std::isnan(falling) ? NAN : std::min(rising, falling);
      // std::max(0.0, NaN) returns 0.0, which would hide the NaN, so it is tested for first.
      lower = std::isnan(lower) ? lower : std::max(0.0, lower);
      // Narrowed to float only here, after all the arithmetic in double. Bins run fastest, which
      // matches the shape {mels, n_fft / 2 + 1} given to the tensor.
      bank.push_back(static_cast<float>(lower * scale));
    }
  }
  return bank;
}

// Divides by n and not n - 1, so the window does not return to 0 at its end: n = 4 gives 0, 0.5,
// 1, 0.5.
std::vector<float> periodic_hann(int64_t n) {
  std::vector<float> out(static_cast<size_t>(n));
  const double two_pi = 2.0 * M_PI;
  for (int64_t k = 0; k < n; ++k) {
    out[static_cast<size_t>(k)] =
        static_cast<float>(0.5 - 0.5 * std::cos(two_pi * static_cast<double>(k) / static_cast<double>(n)));
  }
  return out;
}

struct tokenizer_data {
  // The position in this list is the token's id, which is why read_tokenizer refuses gaps.
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::vector<int64_t> added_ids;
  // The subset of added_ids whose entries are marked special; both lists ascend.
  std::vector<int64_t> special_ids;
  // Two ids may carry the same text, one from the vocabulary and one added; the lowest id is kept.
  std::map<std::string, int64_t> first_id;
};

// Guards std::stoll, which throws on an empty string but accepts leading spaces, a sign and
// trailing letters.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Merges vocab.json with the added tokens into one list without gaps, then checks that the
// prompt's tokens are in it. Each id must lie within the embedding's rows, as a larger one would
// have no vector.
tokenizer_data read_tokenizer(const fs::path& folder, int64_t vocab_size) {
  const std::string vocab_path = (folder / "vocab.json").string();
  const Json vocab = read_json_object(vocab_path, file_role::vocabulary);
  // Ordered by id, so that the highest id is at the end and the tokens can later be written out in
  // order.
  std::map<int64_t, std::string> by_id;
  for (const auto& [text, id] : vocab.items()) {
    // The type tests come before get, which throws on a string. An id beyond the signed range is
    // held as unsigned, so it is compared in that form as well.
    if (!id.is_number_integer() || id.is_boolean() || id.get<int64_t>() < 0 || id.get<int64_t>() >= vocab_size ||
        (id.is_number_unsigned() && id.get<uint64_t>() >= static_cast<uint64_t>(vocab_size))) {
      refuse(vocab_path + " gives '" + text + "' the id " + python_repr(id) + ", outside the " +
             std::to_string(vocab_size) + " rows of the embedding");
    }
    const int64_t token_id = id.get<int64_t>();
    // emplace leaves an existing entry alone and returns it, which lets the message name both
    // texts.
    auto [it, fresh] = by_id.emplace(token_id, text);
    if (!fresh) {
      refuse(vocab_path + " gives the id " + std::to_string(token_id) + " to both '" + it->second + "' and '" + text +
             "'");
    }
  }
  // Id to text and special flag. Kept apart from by_id because later steps must tell added tokens
  // from vocabulary entries.
  std::map<int64_t, std::pair<std::string, bool>> added;
  const std::string config_path = (folder / "tokenizer_config.json").string();
  // Follows whichever file the added tokens really come from, so that the conflict message below
  // names the right one.
  std::string source = config_path;
  std::error_code ec;
  const bool has_config = fs::exists(config_path, ec);
  Json config = has_config ? read_json_object(config_path) : Json();
  // added_tokens_decoder takes precedence; tokenizer.json is read only where it is absent, and the
  // two are not merged.
  if (has_config && config.contains("added_tokens_decoder")) {
    const Json& decoder = config["added_tokens_decoder"];
    if (!decoder.is_object()) refuse(config_path + " gives added_tokens_decoder as something other than an object");
    for (const auto& [key, entry] : decoder.items()) {
      if (!all_digits(key) || !entry.is_object() || !member(entry, "content").is_string()) {
        refuse(config_path + " has the added token '" + key + "' without an id and a content");
      }
      // Any number of 18 digits fits in 64 signed bits, so the length test, which runs first,
      // keeps std::stoll from throwing on a longer key.
      if (key.size() > 18 || std::stoll(key) >= vocab_size) {
        refuse(config_path + " gives the added token '" + entry["content"].get<std::string>() + "' the id " + key +
               ", outside the " + std::to_string(vocab_size) + " rows of the embedding");
      }
      added[std::stoll(key)] = {entry["content"].get<std::string>(), truthy(member(entry, "special"))};
    }
  } else if (fs::exists(folder / "tokenizer.json", ec)) {
    source = (folder / "tokenizer.json").string();
    const Json whole = read_json_object(source, file_role::tokenizer);
    const Json& list = member(whole, "added_tokens");
    // A missing or null list is accepted and means no added tokens here; the check for the
    // prompt's tokens then decides.
    if (!list.is_null() && !list.is_array()) refuse(source + " has an added token without an id and a content");
    if (list.is_array()) {
      for (const Json& entry : list) {
        if (!entry.is_object() || !member(entry, "id").is_number_integer() || member(entry, "id").is_boolean() ||
            !member(entry, "content").is_string()) {
          refuse(source + " has an added token without an id and a content");
        }
        if (entry["id"].get<int64_t>() < 0 || entry["id"].get<int64_t>() >= vocab_size) {
          refuse(source + " gives the added token '" + entry["content"].get<std::string>() + "' the id " +
                 entry["id"].dump() + ", outside the " + std::to_string(vocab_size) + " rows of the embedding");
        }
        added[entry["id"].get<int64_t>()] = {entry["content"].get<std::string>(), truthy(member(entry, "special"))};
      }
    }
  } else {
    refuse(folder.string() + " holds neither tokenizer_config.json with added_tokens_decoder nor tokenizer.json");
  }
  for (const auto& [token_id, entry] : added) {
    // An added token may repeat a vocabulary entry under the same text, but may not rename it.
    auto it = by_id.find(token_id);
    if (it != by_id.end() && it->second != entry.first) {
      refuse(source + " gives the id " + std::to_string(token_id) + " to '" + entry.first + "', which " + vocab_path +
             " gives to '" + it->second + "'");
    }
    by_id[token_id] = entry.first;
  }
  // Ids 0, 1 and 3 give a count of 4 for 3 entries, so one is missing. The search below then stops
  // at 2; it must end, because unequal numbers prove a gap below the highest id.
  const int64_t count = by_id.empty() ? 0 : by_id.rbegin()->first + 1;
  if (count != static_cast<int64_t>(by_id.size())) {
    int64_t missing = 0;
    while (by_id.count(missing)) ++missing;
    refuse("the tokenizer of " + folder.string() + " has no token with the id " + std::to_string(missing) +
           " (ids run to " + std::to_string(count - 1) + ")");
  }
  if (count > vocab_size) {
    refuse("the tokenizer of " + folder.string() + " has " + std::to_string(count) + " tokens, more than the " +
           std::to_string(vocab_size) + " rows of the embedding");
  }
  tokenizer_data out;
  for (auto& [id, text] : by_id) {
    // Must run before the next line, which moves the text away. Ids ascend here, so emplace keeps
    // the first id of a repeated text.
    out.first_id.emplace(text, id);
    out.tokens.push_back(std::move(text));
  }
  for (const std::string& needed : kPromptTokens) {
    auto it = out.first_id.find(needed);
    // Being in the vocabulary is not enough: the lowest id with this text must itself be an added
    // token.
    if (it == out.first_id.end() || !added.count(it->second)) {
      refuse("the tokenizer of " + folder.string() + " has no added token " + needed);
    }
  }
  out.merges = read_merges((folder / "merges.txt").string());
  for (const auto& [id, entry] : added) {
    out.added_ids.push_back(id);
    if (entry.second) out.special_ids.push_back(id);
  }
  return out;
}

// "%.1fB" above 100 million parameters, else "%dM" rounded half to even.
std::string parameter_label(uint64_t parameters) {
  char text[64];
  const double p = static_cast<double>(parameters);
  // 600,000,000 parameters give "0.6B".
  if (p >= 1e8) {
    std::snprintf(text, sizeof text, "%.1fB", p / 1e9);
  } else {
    // 82,300,000 gives "82M", and 2,500,000 gives "2M" because the half goes to the even number.
    // The lower bound of 1 keeps a tiny checkpoint of 200,000 from being labelled "0M".
    std::snprintf(text, sizeof text, "%dM", static_cast<int>(std::max(1.0, std::nearbyint(p / 1e6))));
  }
  return text;
}

}  // namespace

// Checks the config files against what the layout can run, reads the tokenizer, maps the
// checkpoint's tensors to the layout's names, and writes the header's keys. Anything the layout
// cannot express is refused rather than approximated, since the engine would otherwise run a
// different model from the one published.
import_plan plan_qwen3_asr(const std::string& folder_text, const std::string& given_revision) {
  const fs::path folder(folder_text);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) refuse(folder_text + " is not a checkpoint folder");
  std::string repo_given, revision_given = given_revision;
  // "Qwen/Qwen3-ASR-0.6B@abc" splits into the repository and "abc". Without an @ the whole text is
  // the revision and the repository is worked out further down.
  if (const size_t at = given_revision.find('@'); at != std::string::npos) {
    repo_given = given_revision.substr(0, at);
    revision_given = given_revision.substr(at + 1);
  }

  const std::string config_path = (folder / "config.json").string();
  const Json config = read_json_object(config_path);
  Json thinker;
  std::string prefix, where;
  // The config comes in two forms. Where the model sits inside thinker_config, the tensor names
  // carry "thinker." as well; otherwise the file itself is the model's config and the names have
  // no such prefix.
  if (config.contains("thinker_config")) {
    thinker = config["thinker_config"];
    prefix = "thinker.";
    where = config_path + " (thinker_config)";
  } else {
    thinker = config;
    where = config_path;
  }
  if (!thinker.is_object() || !member(thinker, "audio_config").is_object() ||
      !member(thinker, "text_config").is_object()) {
    refuse(where + " has no audio_config and text_config");
  }
  // These refer into `thinker`, so it must not be reassigned from here on.
  const Json& audio = thinker["audio_config"];
  const Json& text = thinker["text_config"];
  const std::string aw = where + " audio_config", tw = where + " text_config";

  const int64_t mels = config_int(audio, "num_mel_bins", aw);
  const int64_t d = config_int(audio, "d_model", aw);
  const int64_t heads = config_int(audio, "encoder_attention_heads", aw);
  const int64_t ffn = config_int(audio, "encoder_ffn_dim", aw);
  const int64_t layers = config_int(audio, "encoder_layers", aw);
  const int64_t channels = config_int(audio, "downsample_hidden_size", aw);
  const int64_t out_dim = config_int(audio, "output_dim", aw);
  const int64_t n_window = config_int(audio, "n_window", aw);
  const int64_t n_window_infer = config_int(audio, "n_window_infer", aw);
  if (d % heads || d % 2 || d < 4) {
    refuse(aw + " gives d_model " + std::to_string(d) +
           ", which is not an even multiple of encoder_attention_heads " + std::to_string(heads) + " of at least 4");
  }
  // The encoder's window must hold whole chunks of 2 * n_window frames: with n_window 50, a window
  // of 800 frames is 8 chunks of 100. Both numbers are written as keys below.
  if (n_window_infer % (2 * n_window)) {
    refuse(aw + " gives n_window_infer " + std::to_string(n_window_infer) + ", which is not a multiple of 2 * n_window (" +
           std::to_string(2 * n_window) + ")");
  }
  // Only a differing value is refused; a config that does not mention the activation passes.
  if (audio.contains("activation_function") && audio["activation_function"] != "gelu") {
    refuse(aw + " gives activation_function " + python_repr(audio["activation_function"]) +
           ", where the layout runs gelu");
  }

  const int64_t hidden = config_int(text, "hidden_size", tw);
  const int64_t inter = config_int(text, "intermediate_size", tw);
  const int64_t dec_layers = config_int(text, "num_hidden_layers", tw);
  const int64_t nh = config_int(text, "num_attention_heads", tw);
  const int64_t nkv = config_int(text, "num_key_value_heads", tw);
  // A stated head_dim wins because it need not equal the quotient: 1024 over 16 heads would give
  // 64, while the file may say 128.
  const int64_t head_dim = text.contains("head_dim") ? config_int(text, "head_dim", tw) : hidden / nh;
  const int64_t vocab = config_int(text, "vocab_size", tw);
  const int64_t positions = config_int(text, "max_position_embeddings", tw);
  const double eps = config_float(text, "rms_norm_eps", tw, 0.0, 1.0);
  const Json& rope_parameters = member(text, "rope_parameters");
  // The value may also sit inside rope_parameters, so that one is handed over as well.
  const double theta = config_float(text, "rope_theta", tw, 1.0, std::nullopt, member(rope_parameters, "rope_theta"));
  // Key and value heads are shared between equal groups of query heads: 16 heads over 8 make
  // groups of 2.
  if (nh % nkv) {
    refuse(tw + " gives num_attention_heads " + std::to_string(nh) + ", not a multiple of num_key_value_heads " +
           std::to_string(nkv));
  }
  // RoPE rotates the values of a head in pairs, so their number must be even.
  if (head_dim % 2) refuse(tw + " gives head_dim " + std::to_string(head_dim) + ", which is odd");
  if (text.contains("hidden_act") && text["hidden_act"] != "silu") {
    refuse(tw + " gives hidden_act " + python_repr(text["hidden_act"]) + ", where the layout runs silu");
  }
  // The three position axes of the multimodal RoPE are equal for audio and text, so the
  // decoder's plain RoPE is the same; another scaling is not.
  const Json& scaling_value = member(text, "rope_scaling");
  Json kind = "default";
  // A missing, null or empty rope_scaling leaves "default". In an object rope_type goes before
  // type, and one with neither also stays at the default; anything else, such as a bare string, is
  // taken as the type itself.
  if (truthy(scaling_value)) {
    if (scaling_value.is_object()) {
      if (scaling_value.contains("rope_type")) {
        kind = scaling_value["rope_type"];
      } else if (scaling_value.contains("type")) {
        kind = scaling_value["type"];
      }
    } else {
      kind = scaling_value;
    }
  }
  if (kind != "default" && kind != "mrope") {
    refuse(tw + " gives rope_scaling of the type " + python_repr(kind) +
           ", where the layout's decoder runs plain RoPE");
  }
  if (truthy(member(text, "attention_bias"))) {
    refuse(tw + " sets attention_bias, where the layout's decoder has no attention biases");
  }
  // The encoder's output is fed to the decoder in place of token embeddings, so the two widths
  // must agree.
  if (out_dim != hidden) {
    refuse(aw + " gives output_dim " + std::to_string(out_dim) + ", which is not the decoder's hidden_size " +
           std::to_string(hidden));
  }

  const std::string feature_path = (folder / "preprocessor_config.json").string();
  const Json features = read_json_object(feature_path);
  const int64_t n_fft = config_int(features, "n_fft", feature_path);
  const int64_t hop = config_int(features, "hop_length", feature_path);
  // The publisher's file leaves the rate to the feature extractor, which runs at 16 kHz.
  const int64_t rate = features.contains("sampling_rate") ? config_int(features, "sampling_rate", feature_path) : 16000;
  // The filterbank is built with the audio config's num_mel_bins, so the feature extractor must
  // produce the same number of bands.
  if (config_int(features, "feature_size", feature_path) != mels) {
    refuse(feature_path + " gives feature_size " + features["feature_size"].dump() + ", where " + aw +
           " gives num_mel_bins " + std::to_string(mels));
  }
  // The filterbank puts its last of n_fft / 2 + 1 bins exactly at half the sample rate, which
  // holds only for an even n_fft.
  if (n_fft % 2) refuse(feature_path + " gives n_fft " + std::to_string(n_fft) + ", which is odd");

  const Json& names = member(config, "support_languages");
  if (!names.is_array() || names.empty()) refuse(config_path + " lists no support_languages");
  // Keyed by code, so the languages come out sorted and without repeats, whatever order the config
  // lists them in.
  std::map<std::string, std::string> languages;
  for (const Json& name : names) {
    // An entry that is not a string is treated like an unknown name and meets the same refusal.
    auto found = name.is_string() ? language_codes().find(name.get<std::string>()) : language_codes().end();
    if (found == language_codes().end()) {
      refuse(config_path + " lists the language " + python_repr(name) + ", which has no known ISO 639 code");
    }
    languages[found->second] = found->first;
  }

  const std::string generation_path = (folder / "generation_config.json").string();
  const Json generation = read_json_object(generation_path);
  Json eos = member(generation, "eos_token_id");
  // The file may give one id or a list; a single one is wrapped so that the loop below handles
  // both.
  if (eos.is_number_integer() && !eos.is_boolean()) eos = Json::array({eos});
  if (!eos.is_array() || eos.empty()) refuse(generation_path + " gives no eos_token_id");
  // The generation config's limit of new tokens, within the positions; without one the engine
  // sizes the limit to each piece's audio.
  std::optional<int64_t> max_new;
  if (generation.contains("max_new_tokens")) {
    // The cap leaves at least one position for something other than new tokens. With a single
    // position it comes to 0, which is refused.
    max_new = std::min(config_int(generation, "max_new_tokens", generation_path), positions - 1);
    if (*max_new < 1) {
      refuse(tw + " gives max_position_embeddings " + std::to_string(positions) +
             ", which leaves no position to generate in");
    }
  }

  // Read before the eos ids are examined, because they are checked against its number of tokens.
  const tokenizer_data tokenizer = read_tokenizer(folder, vocab);
  std::vector<int64_t> eos_ids;
  for (const Json& e : eos) {
    if (!e.is_number_integer() || e.is_boolean() || e.get<int64_t>() < 0 ||
        e.get<int64_t>() >= static_cast<int64_t>(tokenizer.tokens.size())) {
      refuse(generation_path + " gives the eos id " + python_repr(e) + ", which is none of the tokenizer's tokens");
    }
    eos_ids.push_back(e.get<int64_t>());
  }
  const Json& audio_id = member(thinker, "audio_token_id");
  // read_tokenizer has refused any tokenizer without this token, so at() finds it.
  const int64_t audio_token = tokenizer.first_id.at(kAudioToken);
  // The config may leave the id out. Where it is given, it is compared as a double, so an id
  // written with a decimal point still matches.
  if (!audio_id.is_null() && !(audio_id.is_number() && !audio_id.is_boolean() &&
                               audio_id.get<double>() == static_cast<double>(audio_token))) {
    refuse(where + " gives audio_token_id " + python_repr(audio_id) + ", where the tokenizer's " + kAudioToken +
           " is " + std::to_string(audio_token));
  }

  import_plan plan;
  plan.architecture = "qwen3-asr";
  plan.source = folder_text;
  // Makes run_import wrap each tensor's fill functions with a check for NaN and infinity.
  plan.refuse_non_finite = true;
  std::map<std::string, stored_tensor> stored = read_checkpoint_tensors(folder_text);
  uint64_t parameters = 0;
  // Counted before the map is moved into checkpoint_tensors. The sum serves only as the last
  // resort for the size label.
  for (const auto& [name, t] : stored) parameters += t.elements;
  checkpoint_tensors t(std::move(stored), folder_text);
  // The mel bins left after the convolutions, which conv_out sees flattened together with the
  // channels: 128 bins leave 16, so 480 channels make 7680 inputs.
  const int64_t freq = halved(mels);
  const std::string a = prefix + "audio_tower.";
  const std::string m = prefix + "model.";
  // The F32 file is written in the order of this list, and import_checkpoint promises the
  // converter's bytes, so moving a push_back or an as_stored call changes the output.
  auto& out = plan.tensors;
  // The checkpoint's tensors the layout keeps as they are: (its name, the layout's, the shape).
  stored_table front = {
      {"conv2d1.weight", "enc.conv.1.weight", {channels, 1, 3, 3}},
      {"conv_out.weight", "enc.conv_out.weight", {d, channels * freq}},
  };
  add_weights_and_biases(front, {
                                    {"ln_post", "enc.norm", {d}},
                                    {"proj1", "proj.1", {d, d}},
                                    {"proj2", "proj.2", {hidden, d}},
                                });
  stored_table convs;
  for (int k = 1; k <= 3; ++k) {
    const std::string n = std::to_string(k);
    // The first convolution reads a single input channel, so its weight has a shape of its own and
    // stands in `front`; its bias is like the others and is added here.
    if (k > 1) convs.push_back({"conv2d" + n + ".weight", "enc.conv." + n + ".weight", {channels, channels, 3, 3}});
    convs.push_back({"conv2d" + n + ".bias", "enc.conv." + n + ".bias", {channels}});
  }
  stored_table encoder_block;
  add_weights_and_biases(encoder_block, {
                                            {"self_attn_layer_norm", "attn_norm", {d}},
                                            {"self_attn.q_proj", "attn_q", {d, d}},
                                            {"self_attn.k_proj", "attn_k", {d, d}},
                                            {"self_attn.v_proj", "attn_v", {d, d}},
                                            {"self_attn.out_proj", "attn_out", {d, d}},
                                            {"final_layer_norm", "ffn_norm", {d}},
                                            {"fc1", "ffn_up", {ffn, d}},
                                            {"fc2", "ffn_down", {d, ffn}},
                                        });
  const stored_table decoder_block = qwen3_decoder_layer(hidden, nh, nkv, head_dim, inter);

  // The checkpoint supplies no tensor for these two: they are computed from the preprocessor's
  // settings and stand first in the file.
  out.push_back(computed("frontend.window", {n_fft}, periodic_hann(n_fft)));
  out.push_back(computed("frontend.filterbank", {mels, n_fft / 2 + 1}, mel_filterbank(rate, n_fft, mels)));
  as_stored(t, front, a, "", out);
  // `embed` is used again after the output head has been taken, so take must leave earlier entries
  // where they are.
  const stored_tensor& embed = t.take(m + "embed_tokens.weight", {vocab, hidden});
  const std::string head_name = prefix + "lm_head.weight";
  out.push_back(copied("dec.token_embd", embed, {vocab, hidden}));
  // The head is taken even when it is then dropped as tied or equal, so that check_all_taken does
  // not find it left over.
  if (t.has(head_name)) {
    // A tied head is the embedding whatever the stored copy holds; an untied one that differs
    // was trained apart and is kept as its own table.
    const stored_tensor& head = t.take(head_name, {vocab, hidden});
    if (!truthy(member(text, "tie_word_embeddings")) && !same_values(embed, head)) {
      out.push_back(copied("dec.output", head, {vocab, hidden}));
    }
  }
  as_stored(t, convs, a, "", out);
  for (int64_t i = 0; i < layers; ++i) {
    // In the nested form, self_attn.q_proj of block 0 is looked up under
    // thinker.audio_tower.layers.0. and becomes enc.blk.0.attn_q.
    as_stored(t, encoder_block, a + "layers." + std::to_string(i) + ".", "enc.blk." + std::to_string(i) + ".", out);
  }
  for (int64_t i = 0; i < dec_layers; ++i) {
    as_stored(t, decoder_block, m + "layers." + std::to_string(i) + ".", "dec.blk." + std::to_string(i) + ".", out);
  }
  as_stored(t, {{"norm.weight", "dec.norm", {hidden}}}, m, "", out);
  // Must come after the last take: a tensor still left then is one the layout has no place for,
  // which would otherwise be dropped without a word.
  t.check_all_taken();

  // The size label: from the repository given, else the folder's resolved path, else the count.
  std::string size, shown;
  // Searched anywhere in the text, so a folder like models--Qwen--Qwen3-ASR-0.6B matches as well.
  // The first group is the size; the whole match also keeps -hf, which belongs to the repository's
  // name.
  const std::regex size_pattern(R"(Qwen3-ASR-(\d+(?:\.\d+)?B)(-hf)?)");
  // Links are resolved first, so a link with a name of its own still leads to the folder that
  // tells the size.
  const std::string resolved = fs::weakly_canonical(fs::absolute(folder), ec).string();
  for (const std::string& candidate : {repo_given, resolved}) {
    std::smatch found;
    if (std::regex_search(candidate, found, size_pattern)) {
      size = found[1].str();
      shown = found[0].str();
      break;
    }
  }
  if (size.empty()) size = parameter_label(parameters);
  // A folder named Qwen3-ASR-0.6B-hf gives Qwen/Qwen3-ASR-0.6B-hf. Without any such name the
  // counted size is put in, as in Qwen/Qwen3-ASR-0.6B.
  const std::string repo = !repo_given.empty() ? repo_given : "Qwen/" + (shown.empty() ? "Qwen3-ASR-" + size : shown);
  // The whole text must match, which proves that there is exactly one slash; the split into owner
  // and name below relies on it.
  if (!std::regex_match(repo, std::regex(R"([A-Za-z0-9._-]+/[A-Za-z0-9._-]+)"))) {
    refuse("the repository '" + repo + "' is not OWNER/NAME");
  }
  const std::string revision = revision_of(folder_text, revision_given);
  const std::string url = "https://huggingface.co/" + repo;
  const std::string owner = repo.substr(0, repo.find('/')), repo_name = repo.substr(repo.find('/') + 1);
  const std::string q = "qwen3-asr.";
  gguf_keys& k = plan.keys;
  plan.basename = "Qwen3-ASR";
  plan.size_label = size;
  std::vector<std::string> codes, language_names;
  // Fills both lists in one pass, so that a code and its name stand at the same position in their
  // two keys.
  for (const auto& [code, name] : languages) {
    codes.push_back(code);
    language_names.push_back(name);
  }
  write_model_head(k, {.architecture = "qwen3-asr",
                       .layout = 1,
                       .required_release = "0.8.0",
                       .general = {.name = repo_name,
                                   .organization = owner,
                                   .basename = plan.basename,
                                   .size_label = size,
                                   .license = "apache-2.0",
                                   .repo_url = url,
                                   .revision = revision},
                       .speech = {.task = "recognition",
                                  .language_use = "steers",
                                  .sample_rate = static_cast<uint64_t>(rate),
                                  .languages = codes}});
  k.strings(q + "language_names", language_names);
  k.u32(q + "frontend.n_fft", static_cast<uint64_t>(n_fft));
  k.u32(q + "frontend.n_mels", static_cast<uint64_t>(mels));
  k.u32(q + "frontend.hop_length", static_cast<uint64_t>(hop));
  // log10 of the mel power floored at 1e-10, clipped 8 below the loudest, then (x + 4) / 4.
  k.f32(q + "frontend.log_floor", 1e-10);
  // With a loudest value of 0, anything below -8 is raised to -8 and comes out as (-8 + 4) / 4 =
  // -1, while the loudest comes out as 1.
  k.f32(q + "frontend.dynamic_range", 8.0);
  k.f32(q + "frontend.log_offset", 4.0);
  k.f32(q + "frontend.log_divisor", 4.0);
  // Half a second at least, twenty minutes at most per piece; cuts are searched 5 s either
  // side for the quietest 100 ms.
  k.u32(q + "audio.min_samples", static_cast<uint64_t>(rate / 2));
  // At 16 kHz the four numbers are 8,000 samples at least, 19,200,000 at most, 80,000 searched to
  // either side and 1,600 in the quiet window.
  k.u32(q + "audio.max_samples", static_cast<uint64_t>(rate) * 1200);
  k.u32(q + "audio.split_search_samples", static_cast<uint64_t>(rate) * 5);
  k.u32(q + "audio.split_window_samples", static_cast<uint64_t>(rate / 10));
  k.u32(q + "encoder.d_model", static_cast<uint64_t>(d));
  k.u32(q + "encoder.num_heads", static_cast<uint64_t>(heads));
  k.u32(q + "encoder.ffn_dim", static_cast<uint64_t>(ffn));
  k.u32(q + "encoder.num_layers", static_cast<uint64_t>(layers));
  k.u32(q + "encoder.chunk_frames", static_cast<uint64_t>(2 * n_window));
  k.u32(q + "encoder.window_frames", static_cast<uint64_t>(n_window_infer));
  // This and the timescale are fixed here and not read from audio_config.
  k.f32(q + "encoder.norm_eps", 1e-5);
  k.f32(q + "encoder.max_timescale", 10000.0);
  k.u32(q + "decoder.hidden_size", static_cast<uint64_t>(hidden));
  k.u32(q + "decoder.intermediate_size", static_cast<uint64_t>(inter));
  k.u32(q + "decoder.num_hidden_layers", static_cast<uint64_t>(dec_layers));
  k.u32(q + "decoder.num_attention_heads", static_cast<uint64_t>(nh));
  k.u32(q + "decoder.num_key_value_heads", static_cast<uint64_t>(nkv));
  k.u32(q + "decoder.head_dim", static_cast<uint64_t>(head_dim));
  k.f32(q + "decoder.rms_norm_eps", eps);
  k.f32(q + "decoder.rope_theta", theta);
  k.u32(q + "decoder.vocab_size", static_cast<uint64_t>(vocab));
  k.u32(q + "decoder.max_position_embeddings", static_cast<uint64_t>(positions));
  k.string(q + "prompt.before_context", "<|im_start|>system\n");
  // The pieces make up one chat: the system turn opened above is closed here and the user's turn
  // with the audio begins; after_audio closes that turn and opens the assistant's. The markers
  // used are among those kPromptTokens requires.
  k.string(q + "prompt.before_audio", "<|im_end|>\n<|im_start|>user\n<|audio_start|>");
  k.string(q + "prompt.after_audio", "<|audio_end|><|im_end|>\n<|im_start|>assistant\n");
  k.string(q + "prompt.language_prefix", "language ");
  k.u32(q + "output.repetition_threshold", 20);
  k.u32(q + "output.repetition_max_period", 20);
  k.strings(q + "tokenizer.tokens", tokenizer.tokens);
  k.strings(q + "tokenizer.merges", tokenizer.merges);
  k.i32s(q + "tokenizer.added_ids", tokenizer.added_ids);
  k.i32s(q + "tokenizer.special_ids", tokenizer.special_ids);
  k.string(q + "prompt.asr_text", kAsrText);
  k.string(q + "prompt.audio_token", kAudioToken);
  k.i32s(q + "generation.eos_ids", eos_ids);
  // Left out altogether when the generation config sets no limit, as the engine then goes by the
  // length of the audio.
  if (max_new) k.u32(q + "generation.max_new_tokens", static_cast<uint64_t>(*max_new));
  return plan;
}

}  // namespace speech::import
