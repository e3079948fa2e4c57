// Qwen3-TTS 12 Hz CustomVoice as Qwen publishes it (Qwen/Qwen3-TTS-12Hz-0.6B-CustomVoice…): the
// talker and its code predictor from the folder, the codec's decoder from speech_tokenizer/.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include "core/support/json.h"
#include "speech/core/model_keys.h"
#include "speech/import/checkpoint.h"
#include "speech/import/refusal.h"

namespace speech::import {
namespace fs = std::filesystem;
namespace {

using OrderedJson = nlohmann::ordered_json;

// Subtracted from the talker's vocab_size to get how many codes the codec's codebook must hold: a
// vocabulary of 3072 asks for 2048 entries. vocab_size must therefore be at least 1025. The number
// also goes into the plan as talker.suppressed_tokens.
constexpr int64_t kSuppressedTop = 1024;
// Written as generation.min_frames, but lowered to max_frames when that is smaller, so the minimum
// never exceeds the maximum.
constexpr int64_t kMinNewTokens = 2;
// Default for a missing max_new_tokens, itself capped at positions - 12.
constexpr int64_t kMaxNewTokens = 2048;

// Language names of codec_language_id and their ISO 639 codes.
const std::map<std::string, std::string> kLanguageCodes = {
    {"chinese", "zh"}, {"english", "en"}, {"japanese", "ja"},   {"korean", "ko"},  {"german", "de"},
    {"french", "fr"},  {"russian", "ru"}, {"portuguese", "pt"}, {"spanish", "es"}, {"italian", "it"}};

// The language is an ISO 639 code in the spelling of kLanguageCodes' values, because the voice
// loop looks it up among the languages keyed by those codes.
struct voice_facts {
  std::string language, gender, description;
};

// The built-in voices of the CustomVoice releases, after the model card's table of speakers.
const std::map<std::string, voice_facts> kVoices = {
    {"vivian", {"zh", "female", "Chinese"}},
    {"serena", {"zh", "female", "Chinese"}},
    {"uncle_fu", {"zh", "male", "Chinese"}},
    {"dylan", {"zh", "male", "Chinese, Beijing dialect"}},
    {"eric", {"zh", "male", "Chinese, Sichuan dialect"}},
    {"ryan", {"en", "male", "English"}},
    {"aiden", {"en", "male", "English"}},
    {"ono_anna", {"ja", "female", "Japanese"}},
    {"sohee", {"ko", "female", "Korean"}},
};

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text are wherever char is signed. The lower-case result serves as the
// lookup key into kLanguageCodes and kVoices, whose keys are in lower case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// What value_of may be asked for. whole and number are also checked against a range; the other
// kinds are checked by JSON type alone.
enum class kind { whole, number, boolean, text, list, object };

// A config value of the kind asked, within low..high; a missing or null key takes the default
// when one is given.
Json value_of(const Json& config, const std::string& where, const std::string& key, kind k,
              std::optional<double> low = std::nullopt, std::optional<double> high = std::nullopt,
              const Json& fallback = Json()) {
  const Json& v = member(config, key);
  if (v.is_null()) {
    // The default returns before the type and range checks, so a caller has to pass one that
    // already fits. A null fallback means the key is required.
    if (!fallback.is_null()) return fallback;
    refuse(where + " lacks the key " + key);
  }
  // A whole number must be written as one: 24 passes, while 24.0 parses as a float and is refused.
  // number takes both spellings.
  const bool good = k == kind::whole    ? v.is_number_integer() && !v.is_boolean()
                    : k == kind::number ? v.is_number() && !v.is_boolean()
                    : k == kind::boolean ? v.is_boolean()
                    : k == kind::text    ? v.is_string()
                    : k == kind::list    ? v.is_array()
                                         : v.is_object();
  if (!good) {
    static const std::map<kind, const char*> names = {{kind::whole, "whole number"}, {kind::number, "number"},
                                                      {kind::boolean, "true or false"}, {kind::text, "text"},
                                                      {kind::list, "list"},          {kind::object, "JSON object"}};
    refuse(where + ": " + key + " is " + python_repr(v) + ", not a " + names.at(k));
  }
  if (k == kind::whole || k == kind::number) {
    // Both ends of the range belong to it, so a top_p of exactly 0 or 1 passes. The comparison
    // runs in double, which is exact for whole numbers up to 2^53, well above the limits used
    // here.
    const double n = v.get<double>();
    // A NaN compares false with both limits and would slip through the range test below, so
    // finiteness is tested first.
    if (k == kind::number && !std::isfinite(n)) refuse(where + ": " + key + " is " + v.dump() + ", not a finite number");
    const bool huge = v.is_number_unsigned() && v.get<uint64_t>() > (1ull << 62);
    if ((low && n < *low) || (high && (n > *high || huge))) {
      refuse(where + ": " + key + " is " + v.dump() + ", outside the range it may take");
    }
    // Gives number a single JSON type: a rope_theta written as the integer 10000 comes back as the
    // float 10000.0.
    if (k == kind::number) return Json(n);
  }
  return v;
}

// Unlike number, this requires both limits, so the value is known to fit before it is converted to
// int64_t. A fallback given as an integer skips the check, as in value_of.
int64_t whole(const Json& config, const std::string& where, const std::string& key, double low, double high,
              const Json& fallback = Json()) {
  return value_of(config, where, key, kind::whole, low, high, fallback).get<int64_t>();
}

double number(const Json& config, const std::string& where, const std::string& key, std::optional<double> low,
              std::optional<double> high, const Json& fallback = Json()) {
  return value_of(config, where, key, kind::number, low, high, fallback).get<double>();
}

struct decoder_config {
  int64_t hidden_size, intermediate_size, num_hidden_layers, num_attention_heads, num_key_value_heads, head_dim;
  double rms_norm_eps, rope_theta;
};

// Reads the keys the talker and the code predictor have in common; `label` only names the decoder
// in messages. The order counts: num_attention_heads is read first because it is the upper limit
// of num_key_value_heads, and both are at least 1 before they divide anything.
decoder_config decoder_keys(const Json& c, const std::string& where, const std::string& label) {
  decoder_config d{};
  d.hidden_size = whole(c, where, "hidden_size", 1, 1 << 20);
  d.intermediate_size = whole(c, where, "intermediate_size", 1, 1 << 22);
  d.num_hidden_layers = whole(c, where, "num_hidden_layers", 1, 4096);
  d.num_attention_heads = whole(c, where, "num_attention_heads", 1, 4096);
  d.num_key_value_heads = whole(c, where, "num_key_value_heads", 1, static_cast<double>(d.num_attention_heads));
  // Each key/value head is shared by a whole group of query heads: 16 heads over 2 key/value heads
  // make groups of 8, while 16 over 3 would leave one over.
  if (d.num_attention_heads % d.num_key_value_heads) {
    refuse(where + ": " + label + " num_attention_heads " + std::to_string(d.num_attention_heads) +
           " is not a multiple of num_key_value_heads " + std::to_string(d.num_key_value_heads));
  }
  // Held as a copy, not a reference, since a missing value is replaced below by hidden_size /
  // num_attention_heads: 1024 over 16 heads gives 64.
  Json head = member(c, "head_dim");
  if (head.is_null()) {
    if (d.hidden_size % d.num_attention_heads) {
      refuse(where + ": " + label + " has no head_dim and hidden_size is not a multiple of num_attention_heads");
    }
    head = d.hidden_size / d.num_attention_heads;
  }
  // Wrapping the value in a one-key object sends a derived head_dim through the same range check
  // and message as a stored one. A quotient of 1 is refused here, for instance.
  d.head_dim = whole(Json{{"head_dim", head}}, where, "head_dim", 2, 1 << 16);
  if (d.head_dim % 2) {
    refuse(where + ": " + label + " head_dim " + std::to_string(d.head_dim) + " is odd, where RoPE turns pairs of channels");
  }
  d.rms_norm_eps = number(c, where, "rms_norm_eps", 0.0, 1.0);
  // A rope_theta at the top level wins over one inside rope_parameters. With neither, theta stays
  // null and number refuses it as a missing key. The is_object test comes before
  // c["rope_parameters"] because operator[] on a const object needs the key to exist.
  Json theta = member(c, "rope_theta");
  if (theta.is_null() && member(c, "rope_parameters").is_object()) theta = member(c["rope_parameters"], "rope_theta");
  d.rope_theta = number(Json{{"rope_theta", theta}}, where, "rope_theta", 1.0, std::nullopt);
  // A config without hidden_act is accepted, but an explicit null is not, since it differs from
  // "silu".
  if (c.contains("hidden_act") && c["hidden_act"] != "silu") {
    refuse(where + ": " + label + " hidden_act is " + python_repr(c["hidden_act"]) +
           ", where the qwen3-tts layout runs silu");
  }
  if (truthy(member(c, "attention_bias"))) {
    refuse(where + ": " + label + " has attention_bias set, which the qwen3-tts layout does not hold");
  }
  return d;
}

// Single-tensor counterpart of as_stored, for names that carry a computed block or stage number.
// The shape is used twice, to take the tensor and to describe it in the plan, so here the layout's
// shape equals the published one.
planned_tensor same(checkpoint_tensors& t, const std::string& name, const std::vector<int64_t>& shape,
                    std::string ours) {
  return copied(std::move(ours), t.take(name, shape), shape);
}

// A tensor made from its sources' values by `make`, which writes the layout's values.
planned_tensor derived(std::string ours, std::vector<int64_t> shape, std::vector<stored_tensor> sources,
                       std::function<void(const std::vector<std::vector<float>>&, std::span<float>)> make) {
  planned_tensor p;
  p.name = std::move(ours);
  p.shape = std::move(shape);
  // Summed from the byte ranges before the lambda below moves `sources` away; afterwards the
  // vector could no longer be relied on to hold them.
  for (const stored_tensor& s : sources) p.source_bytes += s.end - s.begin;
  // Nothing is read while the plan is being built: the values are loaded when fill is called. The
  // lambda owns its sources and `make`, since it outlives this call, and for the same reason a
  // `make` must capture by value.
  p.fill = [sources = std::move(sources), make = std::move(make)](std::span<float> out) {
    // values[i] belongs to sources[i], an order `make` depends on: codebook finds the sums in v[0]
    // and the usage counts in v[1]. The sources of one tensor are in memory together until `make`
    // returns.
    std::vector<std::vector<float>> values;
    for (const stored_tensor& s : sources) {
      values.emplace_back(s.elements);
      s.read_f32(values.back());
    }
    make(values, out);
  };
  return p;
}

// Conv1d [out, in, k] as the layout's taps of (in, out) matrices: NumPy [k, out, in].
planned_tensor conv(checkpoint_tensors& t, const std::string& name, int64_t out_ch, int64_t in_ch, int64_t k,
                    std::string ours) {
  // The tensor is taken in the published axis order, while the plan states the layout's order, {k,
  // out_ch, in_ch}.
  const stored_tensor& s = t.take(name, {out_ch, in_ch, k});
  return derived(std::move(ours), {k, out_ch, in_ch}, {s}, [=](const auto& v, std::span<float> out) {
    // Moves the tap axis from last to first. With out_ch 2, in_ch 3 and k 7, the value at o=1,
    // i=2, j=4 is read from (1*3+2)*7+4 = 39 and written to (4*2+1)*3+2 = 29.
    for (int64_t o = 0; o < out_ch; ++o)
      for (int64_t i = 0; i < in_ch; ++i)
        for (int64_t j = 0; j < k; ++j) out[static_cast<size_t>((j * out_ch + o) * in_ch + i)] = v[0][static_cast<size_t>((o * in_ch + i) * k + j)];
  });
}

// ConvTranspose1d [in, out, k] as NumPy [k, out, in].
planned_tensor tconv(checkpoint_tensors& t, const std::string& name, int64_t in_ch, int64_t out_ch, int64_t k,
                     std::string ours) {
  // The channel axes are the other way round from conv's source, in before out. Mixing up the two
  // helpers would go unnoticed by the shape check where both channel counts are equal, as in the
  // upsampling stages.
  const stored_tensor& s = t.take(name, {in_ch, out_ch, k});
  return derived(std::move(ours), {k, out_ch, in_ch}, {s}, [=](const auto& v, std::span<float> out) {
    // The destination index is the same as in conv; only the source index swaps i and o. With
    // in_ch 3, out_ch 2 and k 4, the value at i=1, o=0, j=2 is read from (1*2+0)*4+2 = 10 and
    // written to (2*2+0)*3+1 = 13.
    for (int64_t i = 0; i < in_ch; ++i)
      for (int64_t o = 0; o < out_ch; ++o)
        for (int64_t j = 0; j < k; ++j) out[static_cast<size_t>((j * out_ch + o) * in_ch + i)] = v[0][static_cast<size_t>((i * out_ch + o) * k + j)];
  });
}

// SnakeBeta stores log alpha and log beta; the layout holds alpha and 1 / beta, both from
// double precision.
void snake(checkpoint_tensors& t, const std::string& source, int64_t width, const std::string& ours,
           std::vector<planned_tensor>& out) {
  // `source` has to end in a dot, as the parameter name is appended directly, while `ours` must
  // not, as the dot comes with the suffix.
  const stored_tensor& a = t.take(source + "alpha", {width});
  out.push_back(derived(ours + ".alpha", {width}, {a}, [](const auto& v, std::span<float> o) {
    // A stored 0 becomes an alpha of 1.
    for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<float>(std::exp(static_cast<double>(v[0][i])));
  }));
  const stored_tensor& b = t.take(source + "beta", {width});
  out.push_back(derived(ours + ".inv_beta", {width}, {b}, [](const auto& v, std::span<float> o) {
    // The 1e-9 bounds the result at about 1e9 when the exponential underflows to 0, where a plain
    // reciprocal would be infinite. A stored 0 gives very nearly 1.
    for (size_t i = 0; i < o.size(); ++i) o[i] = static_cast<float>(1.0 / (std::exp(static_cast<double>(v[0][i])) + 1e-9));
  }));
}

// A codebook kept as running sums and usage counts: entry = sum / max(usage, 1e-5).
planned_tensor codebook(checkpoint_tensors& t, const std::string& source, int64_t entries, int64_t width,
                        std::string ours) {
  // Two sources make one tensor, so both are taken here and neither counts as left over in
  // check_all_taken. As with snake, `source` ends in a dot.
  const stored_tensor& s = t.take(source + "embedding_sum", {entries, width});
  const stored_tensor& u = t.take(source + "cluster_usage", {entries});
  return derived(std::move(ours), {entries, width}, {s, u}, [=](const auto& v, std::span<float> o) {
    for (int64_t e = 0; e < entries; ++e) {
      // One usage count divides a whole row. A sum of 6 with a usage of 4 gives 1.5; an entry with
      // usage 0 is divided by 1e-5 instead, which avoids a division by zero.
      const double usage = std::max(static_cast<double>(v[1][static_cast<size_t>(e)]), 1e-5);
      for (int64_t w = 0; w < width; ++w) {
        const size_t at = static_cast<size_t>(e * width + w);
        o[at] = static_cast<float>(static_cast<double>(v[0][at]) / usage);
      }
    }
  });
}

// Python's int() of a key: optional white space and sign, then digits.
std::optional<int64_t> int_of(const std::string& text) {
  // The limit of 18 digits keeps std::stoll from throwing, since int64_t holds every 18-digit
  // number. " 12 " gives 12; "12a" and a bare sign give nothing, because regex_match must match
  // the whole text.
  static const std::regex pattern(R"(\s*([+-]?[0-9]{1,18})\s*)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  return std::stoll(m[1].str());
}

// `tokens` is indexed by id and includes the fillers for unused ids. `ids` is the reverse lookup
// and leaves the fillers out, so token_id can't find one by its text.
struct tts_tokenizer {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::map<std::string, int64_t> ids;
};

// Merges vocab.json with the added tokens of tokenizer_config.json into by_id, then flattens that
// into the list. Each id is checked against text_vocab before it enters, which bounds the length
// of the list too.
tts_tokenizer read_tokenizer(const fs::path& folder, int64_t text_vocab) {
  const std::string vocab_path = (folder / "vocab.json").string();
  const Json vocab = read_json_object(vocab_path, file_role::vocabulary);
  tts_tokenizer out;
  out.merges = read_merges((folder / "merges.txt").string());
  // Ordered by id, so the last key is the highest id, and each id holds one text, so a clash shows
  // up on insertion.
  std::map<int64_t, std::string> by_id;
  for (const auto& item : vocab.items()) {
    const Json& i = item.value();
    // The type tests come first, as get<int64_t> on a value that is not a number would throw a
    // JSON error instead of giving this message.
    if (!i.is_number_integer() || i.is_boolean() || i.get<int64_t>() < 0 || i.get<int64_t>() >= text_vocab) {
      refuse(vocab_path + ": the token '" + item.key() + "' has the id " + python_repr(i) +
             ", outside the text vocabulary of " + std::to_string(text_vocab));
    }
    // emplace leaves an existing entry alone, so on a clash `it` points to the token that had the
    // id first, and the message can name both.
    auto [it, fresh] = by_id.emplace(i.get<int64_t>(), item.key());
    if (!fresh) {
      refuse(vocab_path + ": the tokens '" + it->second + "' and '" + item.key() + "' share the id " +
             std::to_string(it->first));
    }
  }
  for (const auto& [id, token] : by_id) out.ids[token] = id;
  const std::string config_path = (folder / "tokenizer_config.json").string();
  std::error_code ec;
  // tokenizer_config.json is optional; without it the vocabulary stands as read from vocab.json.
  if (fs::exists(config_path, ec)) {
    // The file is parsed twice: the ordered form lets the added tokens be walked in the file's
    // order, the plain one answers whether the entry is truthy. Order has an effect when two
    // entries have the same content, as the later id then stays in `ids`.
    auto ordered = tovami::support::ParseOrderedJson(read_text_lines(config_path));
    const Json config = read_json_object(config_path);
    const OrderedJson none = OrderedJson::object();
    // Binds a reference without copying the table, which is why `none` is a named object that
    // lives as long as the reference. A missing, null or otherwise falsy entry counts as no added
    // tokens.
    const OrderedJson& added = ordered && ordered->contains("added_tokens_decoder") && truthy(config["added_tokens_decoder"])
                                   ? (*ordered)["added_tokens_decoder"]
                                   : none;
    if (!added.is_object()) refuse(config_path + ": added_tokens_decoder is not a JSON object");
    for (const auto& item : added.items()) {
      // JSON object keys are text, so the id has to be parsed out of the key.
      const std::optional<int64_t> i = int_of(item.key());
      if (!i || !item.value().is_object() || !item.value().contains("content") || !item.value()["content"].is_string()) {
        refuse(config_path + ": the added token '" + item.key() + "' is malformed");
      }
      const std::string content = item.value()["content"].get<std::string>();
      if (*i < 0 || *i >= text_vocab) {
        refuse(config_path + ": the added token '" + content + "' has the id " + std::to_string(*i) +
               ", outside the text vocabulary of " + std::to_string(text_vocab));
      }
      // An added token may repeat an id already present if the text is the same, and is refused if
      // the text differs. by_id is updated in the loop, so this also compares added tokens with
      // each other, such as the keys "7" and " 7".
      auto found = by_id.find(*i);
      if (found != by_id.end() && found->second != content) {
        refuse(config_path + ": the added token '" + content + "' takes the id " + std::to_string(*i) + " of '" +
               found->second + "'");
      }
      by_id[*i] = content;
      out.ids[content] = *i;
    }
  }
  // Needed before the next step, because rbegin() of an empty map must not be dereferenced.
  if (by_id.empty()) refuse(vocab_path + " holds no tokens");
  // Ids no token has get texts that no text encodes to, so the list stays indexed by id.
  const int64_t count = by_id.rbegin()->first + 1;
  // With the ids 0, 1 and 3, count is 4 and tokens[2] becomes "<|unused-id-2|>". Ids above the
  // highest one in use get no filler, so the list can be shorter than text_vocab.
  for (int64_t i = 0; i < count; ++i) {
    auto found = by_id.find(i);
    out.tokens.push_back(found != by_id.end() ? found->second : "<|unused-id-" + std::to_string(i) + "|>");
  }
  return out;
}

// Relies on refuse not returning: the line after it would otherwise dereference end(). The same
// holds for the checks throughout this code.
int64_t token_id(const tts_tokenizer& t, const std::string& text, const std::string& where) {
  auto it = t.ids.find(text);
  if (it == t.ids.end()) refuse(where + " has no token '" + text + "', which the prompt uses");
  return it->second;
}

}  // namespace

// Builds the import plan in stages: the repository's identity, the configs, the tensors and at
// last the keys. The configs come first because they give the shapes with which tensors are taken.
// Tensors that need rearranging get a fill function, so a config that doesn't fit is refused
// before their values are read.
import_plan plan_qwen3_tts(const std::string& folder_text, const std::string& given_revision) {
  const fs::path model(folder_text);
  // With an error_code the filesystem calls report failure instead of throwing, so an unreadable
  // path ends in the refusals below.
  std::error_code ec;
  if (!fs::is_directory(model, ec)) refuse(folder_text + " is not a folder");
  const fs::path codec_dir = model / "speech_tokenizer";
  if (!fs::is_directory(codec_dir, ec)) {
    refuse(codec_dir.string() + " is not a folder; the speech tokenizer is published in speech_tokenizer/");
  }
  // The repository and revision: given, else those of a Hugging Face cache folder, the revision
  // else the git clone's commit.
  std::string repo, revision = given_revision;
  // "owner/name@abc123" splits into the repository and the revision; text without an '@' is a
  // revision alone. "@abc123" leaves the repository empty, so it is still looked up from the cache
  // folder.
  if (const size_t at = given_revision.find('@'); at != std::string::npos) {
    repo = given_revision.substr(0, at);
    revision = given_revision.substr(at + 1);
  }
  if (repo.empty()) {
    if (const auto cache = cache_folder_of(folder_text)) repo = (*cache)[0] + "/" + (*cache)[1];
  }
  if (repo.empty()) {
    refuse(folder_text + " is not in a Hugging Face cache folder; give its repository with --revision OWNER/NAME@COMMIT");
  }
  revision = revision_of(folder_text, revision);
  std::string repo_url;
  // rfind with position 0 is a prefix test. A full URL is kept apart from its trailing slashes,
  // which are removed so that the text after the last '/' is the repository's name when the model
  // head is written.
  if (repo.rfind("https://", 0) == 0) {
    repo_url = repo;
    while (!repo_url.empty() && repo_url.back() == '/') repo_url.pop_back();
  } else {
    if (!std::regex_match(repo, std::regex(R"([A-Za-z0-9._-]+/[A-Za-z0-9._-]+)"))) {
      refuse("the repository '" + repo + "' is not OWNER/NAME");
    }
    repo_url = "https://huggingface.co/" + repo;
  }
  if (revision.find('/') != std::string::npos) refuse("the revision '" + revision + "' holds a '/'");

  const std::string cpath = (model / "config.json").string();
  const Json config = read_json_object(cpath);
  // Second parse of the same file, for the languages and speakers that are walked in the file's
  // order further down. Types and ranges are checked on the plain form.
  const auto ordered_config = tovami::support::ParseOrderedJson(read_text_lines(cpath));
  const std::string tts_kind = value_of(config, cpath, "tts_model_type", kind::text).get<std::string>();
  if (tts_kind != "custom_voice") {
    refuse(cpath + ": tts_model_type is '" + tts_kind + "'; the qwen3-tts family speaks with the built-in voices of "
           "a custom_voice checkpoint");
  }
  const std::string size_text_value = value_of(config, cpath, "tts_model_size", kind::text).get<std::string>();
  std::smatch size_match;
  static const std::regex size_pattern(R"((\d+)b(\d+))");
  if (!std::regex_match(size_text_value, size_match, size_pattern)) {
    refuse(cpath + ": tts_model_size is '" + size_text_value + "', not a size such as 0b6");
  }
  // "0b6" becomes "0.6B" and "1b7" becomes "1.7B".
  const std::string size_label = size_match[1].str() + "." + size_match[2].str() + "B";
  const Json tc = value_of(config, cpath, "talker_config", kind::object);
  const std::string tpath = cpath + " talker_config";
  const Json pc = value_of(tc, tpath, "code_predictor_config", kind::object);
  const std::string ppath = tpath + ".code_predictor_config";
  const decoder_config talker = decoder_keys(tc, tpath, "the talker");
  const decoder_config predictor = decoder_keys(pc, ppath, "the code predictor");
  const int64_t ht = talker.hidden_size, hc = predictor.hidden_size;
  // The lower limit leaves at least one code above the suppressed ones, so vt - kSuppressedTop is
  // never zero or negative.
  const int64_t vt = whole(tc, tpath, "vocab_size", kSuppressedTop + 1, 1 << 24);
  const int64_t vc = whole(pc, ppath, "vocab_size", 1, 1 << 24);
  // At least 2, because the code predictor has groups - 1 embeddings and heads: 16 groups give 15
  // of each.
  const int64_t groups = whole(tc, tpath, "num_code_groups", 2, 1024);
  // The code predictor may leave the key out, but a value it does give has to agree with the
  // talker's.
  if (pc.contains("num_code_groups") && pc["num_code_groups"] != groups) {
    refuse(ppath + ": num_code_groups " + python_repr(pc["num_code_groups"]) + " differs from the talker's " +
           std::to_string(groups));
  }
  const int64_t text_vocab = whole(tc, tpath, "text_vocab_size", 1, 1 << 24);
  const int64_t text_hidden = whole(tc, tpath, "text_hidden_size", 1, 1 << 20);
  // The minimum of 16 keeps positions - 12 at 4 or more, so the range allowed for max_new_tokens
  // below is never empty.
  const int64_t positions = whole(tc, tpath, "max_position_embeddings", 16, 2147483647);
  std::vector<std::pair<std::string, int64_t>> codec_ids, text_ids;
  for (const char* key : {"codec_bos_id", "codec_eos_token_id", "codec_pad_id", "codec_think_id", "codec_nothink_id",
                          "codec_think_bos_id", "codec_think_eos_id"}) {
    // The limit of vt - 1 makes each id a valid row of the codec embedding. The config's own key
    // is stored with it and reused when the plan's keys are written.
    codec_ids.emplace_back(key, whole(tc, tpath, key, 0, static_cast<double>(vt - 1)));
  }
  for (const char* key : {"tts_bos_token_id", "tts_eos_token_id", "tts_pad_token_id", "im_start_token_id",
                          "im_end_token_id"}) {
    // These ids are in the top-level config, not in talker_config. They are held to the
    // embedding's rows here and to the tokenizer's list once that has been read.
    text_ids.emplace_back(key, whole(config, cpath, key, 0, static_cast<double>(text_vocab - 1)));
  }

  // Languages and dialects, in the file's order.
  value_of(tc, tpath, "codec_language_id", kind::object);
  // The value_of call above is there for its check alone: operator[] on a const object requires
  // the key to exist.
  const OrderedJson& language_table = (*ordered_config)["talker_config"]["codec_language_id"];
  std::map<std::string, int64_t> languages, dialects;
  for (const auto& item : language_table.items()) {
    // Dumping and parsing again turns the ordered value into the plain Json that whole takes.
    const int64_t i = whole(Json{{item.key(), Json::parse(item.value().dump())}}, tpath + ".codec_language_id",
                            item.key(), 0, static_cast<double>(vt - 1));
    if (lower(item.key()).find("dialect") != std::string::npos) {
      // Keeps the file's own spelling, because spk_is_dialect refers to a dialect by its exact
      // name. Languages, by contrast, are stored under their ISO code.
      dialects[item.key()] = i;
      continue;
    }
    auto code = kLanguageCodes.find(lower(item.key()));
    if (code == kLanguageCodes.end()) {
      refuse(tpath + ": codec_language_id names the language '" + item.key() + "', which has no known ISO 639 code");
    }
    languages[code->second] = i;
  }
  // Also guarantees that codes[0] exists for the dialect language's last fallback.
  if (languages.empty()) refuse(tpath + ": codec_language_id names no language");
  std::vector<std::string> codes;
  // std::map yields the codes in alphabetical order, so de, en, zh whatever the file's order.
  // language_ids is later built by walking the same list, which keeps the two aligned.
  for (const auto& [code, i] : languages) codes.push_back(code);

  // Voices.
  value_of(tc, tpath, "spk_id", kind::object);
  const OrderedJson& speakers = (*ordered_config)["talker_config"]["spk_id"];
  const Json& dialect_value = member(tc, "spk_is_dialect");
  // A missing, null or false spk_is_dialect becomes an empty table, which gives every voice no
  // dialect.
  const Json dialect_of = truthy(dialect_value) ? dialect_value : Json::object();
  if (!dialect_of.is_object()) refuse(tpath + ": spk_is_dialect is not a JSON object");
  if (speakers.empty()) refuse(tpath + ": spk_id names no speaker");
  using voice = std::tuple<std::string, std::string, std::string, std::string, int64_t, int64_t>;
  // The fields are name, language, gender, description, speaker id and dialect id, with -1 for no
  // dialect. They are read by position below, so a change of order has to be made there as well.
  std::vector<voice> voices;
  for (const auto& item : speakers.items()) {
    Json sid = Json::parse(item.value().dump());
    // A speaker id may come as a list of one, so [7] is read as 7. A longer list stays a list and
    // is refused by whole. The element is copied first, since it belongs to the array being
    // replaced.
    if (sid.is_array() && sid.size() == 1) sid = Json(sid[0]);
    const int64_t id = whole(Json{{item.key(), sid}}, tpath + ".spk_id", item.key(), 0, static_cast<double>(vt - 1));
    const std::string key = lower(item.key());
    auto facts = kVoices.find(key);
    if (facts == kVoices.end()) {
      refuse(tpath + ": the speaker " + item.key() + " is not one speech import knows; convert it with "
             "reference/qwen3-tts/convert.py and a --voices file");
    }
    // A voice whose language has no codec id could not be given a language token, so it is refused
    // at import.
    if (!languages.count(facts->second.language)) {
      refuse("the voice " + item.key() + " speaks " + facts->second.language + ", which " + tpath +
             " codec_language_id does not name");
    }
    // Looked up under the speaker's original spelling, not the lower-case key.
    const Json& dialect = member(dialect_of, item.key());
    int64_t did = -1;
    // null, false and 0 all mean that the voice has no dialect. Anything else must be the name of
    // a dialect found in codec_language_id; true is refused.
    const bool none = dialect.is_null() || (dialect.is_boolean() && !dialect.get<bool>()) ||
                      (dialect.is_number() && !dialect.is_boolean() && dialect.get<double>() == 0.0);
    if (!none) {
      if (dialect.is_string() && dialects.count(dialect.get<std::string>())) {
        did = dialects.at(dialect.get<std::string>());
      } else {
        refuse(tpath + ": spk_is_dialect gives " + item.key() + " the dialect " + python_repr(dialect) +
               ", which codec_language_id does not name");
      }
    }
    voices.emplace_back(key, facts->second.language, facts->second.gender, facts->second.description, id, did);
  }
  // Tuples compare by their first field first, so voices are ordered by name and the file's order
  // doesn't affect the result.
  std::sort(voices.begin(), voices.end());
  // Collects the languages of the voices that have a dialect. The layout stores one
  // dialect_language for the whole model, so two in this set can't be expressed.
  std::set<std::string> dialect_languages;
  for (const voice& v : voices) {
    if (std::get<5>(v) >= 0) dialect_languages.insert(std::get<1>(v));
  }
  if (dialect_languages.size() > 1) {
    std::string list;
    for (const std::string& l : dialect_languages) list += (list.empty() ? "" : ", ") + l;
    refuse(tpath + ": voices of the languages " + list + " speak dialects, where the layout has one dialect language");
  }
  // The language of the dialect voices decides; with no such voice it is Chinese if the model has
  // it, else the first code in alphabetical order.
  const std::string dialect_language =
      !dialect_languages.empty() ? *dialect_languages.begin() : (languages.count("zh") ? "zh" : codes[0]);

  // Generation defaults.
  const std::string gpath = (model / "generation_config.json").string();
  // Without generation_config.json an empty object stands in, so each setting below falls to its
  // default.
  const Json gen = fs::exists(gpath, ec) ? read_json_object(gpath) : Json::object();
  // The default takes the same cap as the range, since value_of doesn't check defaults. With 2048
  // positions it is 2036; with 32768 it is 2048.
  const int64_t max_frames = whole(gen, gpath, "max_new_tokens", 1, static_cast<double>(positions - 12),
                                   std::min<int64_t>(kMaxNewTokens, positions - 12));
  struct sampling_values {
    bool do_sample;
    int64_t top_k;
    double top_p, temperature, repetition_penalty;
  };
  std::map<std::string, sampling_values> sampling;
  // The talker's settings have no prefix and the code predictor's begin with subtalker_. Their
  // defaults differ in one place, the repetition penalty: 1.05 against 1.0.
  for (const auto& [prefix, part, penalty] : std::vector<std::tuple<std::string, std::string, double>>{
           {"", "talker", 1.05}, {"subtalker_", "code_predictor", 1.0}}) {
    sampling_values s{};
    // The publisher spells the code predictor's switch subtalker_dosample.
    s.do_sample = value_of(gen, gpath, prefix + (prefix.empty() ? "do_sample" : "dosample"), kind::boolean,
                           std::nullopt, std::nullopt, true)
                      .get<bool>();
    s.top_k = whole(gen, gpath, prefix + "top_k", 0, 1 << 24, 50);
    s.top_p = number(gen, gpath, prefix + "top_p", 0.0, 1.0, 1.0);
    // The lower limit is just above zero, so a temperature of 0 is refused rather than read as a
    // request for no sampling; do_sample carries that choice.
    s.temperature = number(gen, gpath, prefix + "temperature", 1e-6, 100.0, 0.9);
    s.repetition_penalty = number(gen, gpath, prefix + "repetition_penalty", 1e-6, 100.0, penalty);
    sampling[part] = s;
  }

  // The codec's config.
  const std::string kpath = (codec_dir / "config.json").string();
  const Json kconf = read_json_object(kpath);
  const Json dc = value_of(kconf, kpath, "decoder_config", kind::object);
  const std::string dpath = kpath + " decoder_config";
  // The sample rate is in the codec's outer config, while the sizes that follow are in its
  // decoder_config.
  const int64_t rate = whole(kconf, kpath, "output_sample_rate", 1, 2147483647);
  const int64_t entries = whole(dc, dpath, "codebook_size", 1, 1 << 24);
  const int64_t hx = whole(dc, dpath, "hidden_size", 1, 1 << 20);
  const int64_t latent = whole(dc, dpath, "latent_dim", 1, 1 << 20);
  const int64_t cheads = whole(dc, dpath, "num_attention_heads", 1, 4096);
  const int64_t ckv = whole(dc, dpath, "num_key_value_heads", 1, 4096);
  if (ckv != cheads) {
    refuse(dpath + ": num_key_value_heads " + std::to_string(ckv) + " differs from num_attention_heads " +
           std::to_string(cheads) + ", which the layout does not run");
  }
  // The quotient rounds down, so fewer channels than heads gives 0, which the range check refuses.
  // Heads times head_dim need not equal hidden_size: the projections take their width from that
  // product, `att`, below.
  const Json chead_value = !member(dc, "head_dim").is_null() ? dc["head_dim"] : Json(hx / cheads);
  const int64_t chead = whole(Json{{"head_dim", chead_value}}, dpath, "head_dim", 2, 1 << 16);
  if (chead % 2) refuse(dpath + ": head_dim " + std::to_string(chead) + " is odd, where RoPE turns pairs of channels");
  const int64_t window = whole(dc, dpath, "sliding_window", 1, 1 << 24);
  const int64_t cinter = whole(dc, dpath, "intermediate_size", 1, 1 << 22);
  const double ceps = number(dc, dpath, "rms_norm_eps", 0.0, 1.0);
  const int64_t clayers = whole(dc, dpath, "num_hidden_layers", 1, 4096);
  const int64_t quantizers = whole(dc, dpath, "num_quantizers", 1, 1024);
  // The talker side supplies one code per codebook for each frame, so both halves of the model
  // must count the same number of them.
  if (quantizers != groups) {
    refuse(dpath + ": num_quantizers " + std::to_string(quantizers) + " differs from the talker's num_code_groups " +
           std::to_string(groups) + " (" + cpath + ")");
  }
  std::vector<int64_t> rates, ratios;
  for (const auto& [key, values] : std::vector<std::pair<std::string, std::vector<int64_t>*>>{
           {"upsample_rates", &rates}, {"upsampling_ratios", &ratios}}) {
    // Each element is checked under the list's own key, so a message names upsample_rates or
    // upsampling_ratios. The list returned by value_of lives until the loop ends, as a range-for
    // keeps its temporary. An empty list is accepted and gives no stages.
    for (const Json& v : value_of(dc, dpath, key, kind::list)) values->push_back(whole(Json{{key, v}}, dpath, key, 1, 1 << 16));
  }
  const int64_t c0 = whole(dc, dpath, "decoder_dim", 2, 1 << 20);
  const double ctheta = number(dc, dpath, "rope_theta", 1.0, std::nullopt);
  // The product of all strides is the number of samples per frame: rates 8, 5, 4, 3 and ratios 2,
  // 2 give 480 * 4 = 1920. It is held in double because a long list of strides could overflow an
  // integer before the limit below is tested.
  double hop = 1;
  for (int64_t r : rates) hop *= static_cast<double>(r);
  for (int64_t r : ratios) hop *= static_cast<double>(r);
  // The key is optional, but when present it must be a number equal to the product of the strides.
  if (kconf.contains("decode_upsample_rate") &&
      !(kconf["decode_upsample_rate"].is_number() && kconf["decode_upsample_rate"].get<double>() == hop)) {
    refuse(kpath + ": decode_upsample_rate is " + python_repr(kconf["decode_upsample_rate"]) +
           ", where the decoder's strides give " + std::to_string(static_cast<int64_t>(hop)));
  }
  if (hop > 2147483647) refuse(dpath + ": the decoder's strides give a frame more samples than a model file counts");
  // Every code that can be picked has to have a row in the codebook. A talker vocabulary of 3072
  // leaves 2048 codes, so 2048 entries are the least that pass.
  if (entries < vt - kSuppressedTop || entries < vc) {
    refuse(dpath + ": codebook_size " + std::to_string(entries) + " is below the codes the talker (" +
           std::to_string(vt - kSuppressedTop) + ") or the code predictor (" + std::to_string(vc) + ") picks");
  }
  // Block j turns widths[j] channels into widths[j + 1], so there is one more width than there are
  // rates. A decoder_dim of 1536 with four rates gives 1536, 768, 384, 192, 96.
  std::vector<int64_t> widths = {c0};
  for (size_t i = 0; i < rates.size(); ++i) {
    // Tested before each halving, so no width is rounded down; a width of 1 is odd and is refused
    // before it could become 0.
    if (widths.back() % 2) refuse(dpath + ": decoder_dim " + std::to_string(c0) + " cannot be halved once per decoder block");
    widths.push_back(widths.back() / 2);
  }

  // Other stored types are read too, so that a stored type that is no float is refused by the
  // tensor that has it.
  checkpoint_tensors t(read_checkpoint_tensors(folder_text, true), folder_text);
  // The two checkpoints are tracked apart, `t` for the main folder and `k` for the codec, because
  // each gets its own check for tensors left over.
  checkpoint_tensors k(read_checkpoint_tensors(codec_dir.string(), true), codec_dir.string());
  Json cb_value = member(dc, "codebook_dim");
  if (cb_value.is_null()) {
    const std::string name = "decoder.quantizer.rvq_first.output_proj.weight";
    // With no codebook_dim in the config, the rows of the first output projection give it. If that
    // tensor is missing too, the 0 falls below the minimum of 2 and is refused.
    cb_value = k.has(name) && !k.at(name).shape.empty() ? k.at(name).shape[0] : 0;
  }
  const int64_t cb = whole(Json{{"codebook_dim", cb_value}}, dpath, "codebook_dim", 2, 1 << 20);
  if (cb % 2) refuse(dpath + ": codebook_dim " + std::to_string(cb) + " is odd, where the codebooks are half its width");

  // The embedding's rows first: a vocabulary size the tensor does not have would otherwise have
  // the tokenizer fill that many names.
  t.take("talker.model.text_embedding.weight", {text_vocab, text_hidden});
  // The take above serves as a check of the shape; the embedding enters the plan further down,
  // through talker_front.
  const tts_tokenizer tokenizer = read_tokenizer(model, text_vocab);
  const std::string vpath = (model / "vocab.json").string();
  const int64_t assistant = token_id(tokenizer, "assistant", vpath);
  // The vocabulary spells bytes in the byte-level BPE alphabet known from GPT-2, where a line feed
  // is written as U+010A; these are its two UTF-8 bytes.
  const int64_t newline = token_id(tokenizer, "\xc4\x8a", vpath);
  // The tokenizer's list may end before text_vocab, so an id that passed the range check above can
  // still lie beyond it.
  for (const auto& [key, i] : text_ids) {
    if (i >= static_cast<int64_t>(tokenizer.tokens.size())) {
      refuse(cpath + ": " + key + " " + std::to_string(i) + " names no token of the tokenizer");
    }
  }

  import_plan plan;
  plan.architecture = "qwen3-tts";
  plan.source = folder_text;
  plan.refuse_non_finite = true;
  // An alias, so the tensors stand in the plan in the order of the calls below.
  auto& out = plan.tensors;
  // The checkpoint's and the codec's tensors the layout keeps as they are: (their name, the
  // layout's, the shape).
  const stored_table talker_front = {
      {"model.text_embedding.weight", "text_embd", {text_vocab, text_hidden}},
      {"text_projection.linear_fc1.weight", "text_proj.fc1.weight", {text_hidden, text_hidden}},
      {"text_projection.linear_fc1.bias", "text_proj.fc1.bias", {text_hidden}},
      {"text_projection.linear_fc2.weight", "text_proj.fc2.weight", {ht, text_hidden}},
      {"text_projection.linear_fc2.bias", "text_proj.fc2.bias", {ht}},
      {"model.codec_embedding.weight", "codec_embd", {vt, ht}},
      {"codec_head.weight", "codec_head", {vt, ht}},
  };
  stored_table predictor_codes;
  // The embeddings have the talker's width ht and the heads the predictor's own width hc. The two
  // are the same only when both decoders have one hidden size.
  for (int64_t g = 0; g < groups - 1; ++g) {
    predictor_codes.push_back({"model.codec_embedding." + std::to_string(g) + ".weight",
                               "codec_embd." + std::to_string(g), {vc, ht}});
  }
  for (int64_t g = 0; g < groups - 1; ++g) {
    predictor_codes.push_back({"lm_head." + std::to_string(g) + ".weight", "head." + std::to_string(g), {vc, hc}});
  }
  // The projection from the talker's width to the predictor's is expected just when the two
  // differ. With equal widths these names aren't taken, so check_all_taken would meet them if the
  // checkpoint had them.
  if (ht != hc) {
    predictor_codes.push_back({"small_to_mtp_projection.weight", "in_proj.weight", {hc, ht}});
    predictor_codes.push_back({"small_to_mtp_projection.bias", "in_proj.bias", {hc}});
  }
  // Width of the codec transformer's attention projections, passed for both the query and the
  // key/value side, since the two head counts were found equal above.
  const int64_t att = cheads * chead;
  const stored_table codec_front = {
      {"pre_conv.conv.bias", "pre_conv.bias", {latent}},
      {"pre_transformer.input_proj.weight", "tf.in_proj.weight", {hx, latent}},
      {"pre_transformer.input_proj.bias", "tf.in_proj.bias", {hx}},
      {"pre_transformer.output_proj.weight", "tf.out_proj.weight", {latent, hx}},
      {"pre_transformer.output_proj.bias", "tf.out_proj.bias", {latent}},
      {"pre_transformer.norm.weight", "tf.norm", {hx}},
  };
  // The codec's transformer scales each branch's output where a decoder norms queries and keys.
  const stored_table codec_block =
      transformer_layer(hx, att, att, cinter, {{"self_attn_layer_scale.scale", "attn_scale", {hx}}},
                        {{"mlp_layer_scale.scale", "ffn_scale", {hx}}});
  // An upsampling stage's ConvNeXt block after its depthwise weight.
  const stored_table convnext = {
      {"1.dwconv.conv.bias", "dwconv.bias", {latent}},
      {"1.norm.weight", "norm.weight", {latent}},
      {"1.norm.bias", "norm.bias", {latent}},
      {"1.pwconv1.weight", "pw1.weight", {4 * latent, latent}},
      {"1.pwconv1.bias", "pw1.bias", {4 * latent}},
      {"1.pwconv2.weight", "pw2.weight", {latent, 4 * latent}},
      {"1.pwconv2.bias", "pw2.bias", {latent}},
      {"1.gamma", "gamma", {latent}},
  };

  as_stored(t, talker_front, "talker.", "talker.", out);
  // A decoder's layers and final norm under `source` (…model.) as `target`.blk.N.*.
  const auto decoder = [&](const std::string& source, const std::string& target, const decoder_config& config,
                           int64_t hidden) {
    // One table serves all layers of a decoder, because they share their shapes; the prefixes in
    // the loop tell them apart.
    const stored_table block = qwen3_decoder_layer(hidden, config.num_attention_heads, config.num_key_value_heads,
                                                   config.head_dim, config.intermediate_size);
    for (int64_t i = 0; i < config.num_hidden_layers; ++i) {
      const std::string n = std::to_string(i);
      as_stored(t, block, source + "layers." + n + ".", target + ".blk." + n + ".", out);
    }
    // The dot is part of ".norm" because `target` comes without one: "talker" gives "talker.norm".
    as_stored(t, {{"norm.weight", ".norm", {hidden}}}, source, target, out);
  };
  decoder("talker.model.", "talker", talker, ht);
  decoder("talker.code_predictor.model.", "cp", predictor, hc);
  as_stored(t, predictor_codes, "talker.code_predictor.", "cp.", out);
  // Has to follow the last take from `t`, since a tensor taken later would count as left over
  // here.
  t.check_all_taken();

  // The codec's decoder.
  const std::string d = "decoder.";
  // The codebooks work at half of codebook_dim and the output projections widen their entries back
  // to cb: 512 gives codebooks 256 wide.
  const int64_t half = cb / 2;
  out.push_back(codebook(k, d + "quantizer.rvq_first.vq.layers.0._codebook.", entries, half, "codec.vq.first.codebook.0"));
  for (const char* part : {"first", "rest"}) {
    const std::string name = d + "quantizer.rvq_" + part + ".output_proj.weight";
    // Stored as a convolution with a kernel of 1. Dropping the last axis of size 1 leaves the
    // values in the same order, so a copy under the shape {cb, half} is enough.
    out.push_back(copied("codec.vq." + std::string(part) + ".out_proj", k.take(name, {cb, half, 1}), {cb, half}));
  }
  out.push_back(conv(k, d + "pre_conv.conv.weight", latent, cb, 3, "codec.pre_conv.weight"));
  as_stored(k, codec_front, d, "codec.", out);
  out.push_back(conv(k, d + "decoder.0.conv.weight", c0, latent, 7, "codec.dec.in_conv.weight"));
  out.push_back(same(k, d + "decoder.0.conv.bias", {c0}, "codec.dec.in_conv.bias"));
  // The decoder's modules are numbered in sequence: 0 is the input convolution, 1 to n are the
  // blocks, n + 1 is the closing snake and n + 2 the output convolution. With four rates the last
  // two are 5 and 6.
  const size_t n = rates.size();
  snake(k, d + "decoder." + std::to_string(n + 1) + ".", widths.back(), "codec.dec.out_snake", out);
  out.push_back(conv(k, d + "decoder." + std::to_string(n + 2) + ".conv.weight", 1, widths.back(), 7,
                     "codec.dec.out_conv.weight"));
  out.push_back(same(k, d + "decoder." + std::to_string(n + 2) + ".conv.bias", {1}, "codec.dec.out_conv.bias"));
  // The first codebook was planned above from rvq_first, so quantizers - 1 remain: 16 quantizers
  // give rest.codebook.0 to 14.
  for (int64_t j = 0; j < quantizers - 1; ++j) {
    out.push_back(codebook(k, d + "quantizer.rvq_rest.vq.layers." + std::to_string(j) + "._codebook.", entries, half,
                           "codec.vq.rest.codebook." + std::to_string(j)));
  }
  for (int64_t b = 0; b < clayers; ++b) {
    const std::string s = d + "pre_transformer.layers." + std::to_string(b) + ".", p = "codec.tf.blk." + std::to_string(b) + ".";
    as_stored(k, codec_block, s, p, out);
  }
  for (size_t j = 0; j < ratios.size(); ++j) {
    const std::string s = d + "upsample." + std::to_string(j) + ".", p = "codec.up." + std::to_string(j) + ".";
    // The kernel is as long as the stage's ratio, while the decoder blocks further down use twice
    // their rate.
    out.push_back(tconv(k, s + "0.conv.weight", latent, latent, ratios[j], p + "tconv.weight"));
    out.push_back(same(k, s + "0.conv.bias", {latent}, p + "tconv.bias"));
    // A depthwise kernel has one input channel per group, so its middle axis is 1 and is dropped.
    const stored_tensor& dw = k.take(s + "1.dwconv.conv.weight", {latent, 1, 7});
    out.push_back(derived(p + "dwconv.weight", {7, latent}, {dw}, [latent](const auto& v, std::span<float> o) {
      // Transposes [channel, tap] to [tap, channel]. With latent 1024, channel 2 and tap 3 are
      // read from 2*7+3 = 17 and written to 3*1024+2 = 3074.
      for (int64_t c = 0; c < latent; ++c)
        for (int64_t j2 = 0; j2 < 7; ++j2) o[static_cast<size_t>(j2 * latent + c)] = v[0][static_cast<size_t>(c * 7 + j2)];
    }));
    as_stored(k, convnext, s, p, out);
  }
  for (size_t j = 0; j < rates.size(); ++j) {
    // The block's index is one ahead of ours because decoder.0 is the input convolution. Inside a
    // block, 0 is the snake, 1 the transposed convolution and 2 to 4 the residual units.
    const std::string s = d + "decoder." + std::to_string(1 + j) + ".block.", p = "codec.dec.blk." + std::to_string(j) + ".";
    const int64_t cin = widths[j], cout = widths[j + 1];
    // The snake comes before the transposed convolution, so it still has the input width;
    // everything after that has cout channels.
    snake(k, s + "0.", cin, p + "snake", out);
    // The kernel is twice the stride: a rate of 8 takes a kernel of 16.
    out.push_back(tconv(k, s + "1.conv.weight", cin, cout, 2 * rates[j], p + "tconv.weight"));
    out.push_back(same(k, s + "1.conv.bias", {cout}, p + "tconv.bias"));
    for (int r = 0; r < 3; ++r) {
      // Submodules 2, 3 and 4 become res.0, res.1 and res.2. Each has a snake, a convolution over
      // 7 taps, a second snake and a convolution of 1 tap.
      const std::string su = s + std::to_string(2 + r) + ".", pu = p + "res." + std::to_string(r) + ".";
      snake(k, su + "act1.", cout, pu + "snake1", out);
      out.push_back(conv(k, su + "conv1.conv.weight", cout, cout, 7, pu + "conv1.weight"));
      out.push_back(same(k, su + "conv1.conv.bias", {cout}, pu + "conv1.bias"));
      snake(k, su + "act2.", cout, pu + "snake2", out);
      out.push_back(conv(k, su + "conv2.conv.weight", cout, cout, 1, pu + "conv2.weight"));
      out.push_back(same(k, su + "conv2.conv.bias", {cout}, pu + "conv2.bias"));
    }
  }
  // The encoder side (and the quantizers' input projections) only encode audio, which synthesis never does.
  static const std::regex input_proj(R"(decoder\.quantizer\.rvq_(first|rest)\.input_proj\.weight)");
  // The predicate names what may stay untaken. The pattern must match in full, so another
  // unexpected tensor of the quantizer is not excused by it.
  k.check_all_taken([](const std::string& name) {
    return name.rfind("encoder.", 0) == 0 || std::regex_match(name, input_proj);
  });

  const std::string q = "qwen3-tts.";
  gguf_keys& keys = plan.keys;
  const std::string repo_name = repo_url.substr(repo_url.rfind('/') + 1);
  // Repeats the test for '/' and adds the one for an empty revision, which the earlier check lets
  // through.
  if (revision.empty() || revision.find('/') != std::string::npos) {
    refuse("the revision '" + revision + "' is empty or holds a '/'; give it with --revision");
  }
  plan.basename = "Qwen3-TTS-12Hz";
  plan.size_label = size_label;
  plan.finetune = "CustomVoice";
  write_model_head(keys, {.architecture = "qwen3-tts",
                          .layout = 1,
                          .required_release = "0.7.0",
                          .general = {.name = repo_name,
                                      .organization = "Qwen",
                                      .basename = plan.basename,
                                      .size_label = size_label,
                                      .finetune = plan.finetune,
                                      .license = "apache-2.0",
                                      .repo_url = repo_url,
                                      .revision = revision},
                          .speech = {.task = "synthesis",
                                     .language_use = "steers",
                                     .sample_rate = static_cast<uint64_t>(rate),
                                     .languages = codes}});
  // Parallel lists: position i describes the same voice in each, including speaker_ids and
  // dialect_ids, so they are filled together in one loop.
  std::vector<std::string> names, voice_languages, genders, descriptions;
  std::vector<int64_t> speaker_ids, dialect_ids, language_ids;
  for (const voice& v : voices) {
    names.push_back(std::get<0>(v));
    voice_languages.push_back(std::get<1>(v));
    genders.push_back(std::get<2>(v));
    descriptions.push_back(std::get<3>(v));
    speaker_ids.push_back(std::get<4>(v));
    dialect_ids.push_back(std::get<5>(v));
  }
  // Walks `codes`, the list written as the model's languages, so language_ids[i] belongs to
  // languages[i].
  for (const std::string& c : codes) language_ids.push_back(languages.at(c));
  keys.strings(key::voices, names);
  keys.strings(key::voice_languages, voice_languages);
  keys.strings(key::voice_genders, genders);
  keys.strings(key::voice_descriptions, descriptions);
  // Pointers avoid copying the two configs; both outlive the loop. The prefix puts the same set of
  // keys under each decoder's name.
  for (const auto& [prefix, dk] : std::vector<std::pair<std::string, const decoder_config*>>{
           {"talker", &talker}, {"code_predictor", &predictor}}) {
    keys.u32(q + prefix + ".hidden_size", static_cast<uint64_t>(dk->hidden_size));
    keys.u32(q + prefix + ".intermediate_size", static_cast<uint64_t>(dk->intermediate_size));
    keys.u32(q + prefix + ".num_hidden_layers", static_cast<uint64_t>(dk->num_hidden_layers));
    keys.u32(q + prefix + ".num_attention_heads", static_cast<uint64_t>(dk->num_attention_heads));
    keys.u32(q + prefix + ".num_key_value_heads", static_cast<uint64_t>(dk->num_key_value_heads));
    keys.u32(q + prefix + ".head_dim", static_cast<uint64_t>(dk->head_dim));
    keys.f32(q + prefix + ".rms_norm_eps", dk->rms_norm_eps);
    keys.f32(q + prefix + ".rope_theta", dk->rope_theta);
  }
  keys.u32(q + "talker.vocab_size", static_cast<uint64_t>(vt));
  keys.u32(q + "code_predictor.vocab_size", static_cast<uint64_t>(vc));
  keys.u32(q + "talker.num_code_groups", static_cast<uint64_t>(groups));
  // The config's key is reused as it stands, which gives for example
  // qwen3-tts.talker.codec_bos_id.
  for (const auto& [key, value] : codec_ids) keys.u32(q + "talker." + key, static_cast<uint64_t>(value));
  keys.u32(q + "talker.suppressed_tokens", kSuppressedTop);
  keys.strings(q + "tokenizer.tokens", tokenizer.tokens);
  keys.strings(q + "tokenizer.merges", tokenizer.merges);
  for (const auto& [key, value] : text_ids) keys.u32(q + "text." + key, static_cast<uint64_t>(value));
  keys.u32(q + "text.assistant_token_id", static_cast<uint64_t>(assistant));
  keys.u32(q + "text.newline_token_id", static_cast<uint64_t>(newline));
  keys.i32s(q + "language_ids", language_ids);
  keys.i32s(q + "speaker_ids", speaker_ids);
  // Signed, since a voice without a dialect is written as -1.
  keys.i32s(q + "dialect_ids", dialect_ids);
  keys.string(q + "dialect_language", dialect_language);
  // With max_new_tokens set to 1 the minimum becomes 1 as well, instead of standing above the
  // maximum.
  keys.u32(q + "generation.min_frames", static_cast<uint64_t>(std::min(kMinNewTokens, max_frames)));
  keys.u32(q + "generation.max_frames", static_cast<uint64_t>(max_frames));
  keys.u32(q + "talker.max_position_embeddings", static_cast<uint64_t>(positions));
  // The names must be those under which `sampling` was filled, since at() throws for a key that
  // isn't there.
  for (const char* part : {"talker", "code_predictor"}) {
    const sampling_values& s = sampling.at(part);
    keys.boolean(q + "generation." + part + ".do_sample", s.do_sample);
    keys.f32(q + "generation." + part + ".temperature", s.temperature);
    keys.u32(q + "generation." + part + ".top_k", static_cast<uint64_t>(s.top_k));
    keys.f32(q + "generation." + part + ".top_p", s.top_p);
    keys.f32(q + "generation." + part + ".repetition_penalty", s.repetition_penalty);
  }
  for (const auto& [key, value] : std::vector<std::pair<std::string, int64_t>>{
           {"latent_dim", latent}, {"codebook_dim", cb}, {"hidden_size", hx}, {"num_attention_heads", cheads},
           {"head_dim", chead}, {"num_hidden_layers", clayers}, {"sliding_window", window}}) {
    keys.u32(q + "codec." + key, static_cast<uint64_t>(value));
  }
  keys.f32(q + "codec.rms_norm_eps", ceps);
  keys.f32(q + "codec.rope_theta", ctheta);
  keys.u32(q + "codec.num_quantizers", static_cast<uint64_t>(quantizers));
  keys.u32(q + "codec.num_key_value_heads", static_cast<uint64_t>(ckv));
  // Both lists keep the config's order, which is also the order of the codec.up.N and
  // codec.dec.blk.N tensors.
  keys.i32s(q + "codec.upsampling_ratios", ratios);
  keys.i32s(q + "codec.upsample_rates", rates);
  return plan;
}

}  // namespace speech::import
