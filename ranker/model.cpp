/*
 * Turns the bytes of one model file into a checked, read-only sentence model, or into the first
 * refusal met. load_model reads the tensor file, decodes configuration and vocabulary from its
 * metadata, bounds the dimensions, builds the character table, moves the tensors into the model
 * and finally compares their lengths with the configuration. The order matters: the reservation,
 * the loop over layers and the products in check_shapes all rely on dimensions that were bounded
 * before. Tensors are moved out of the parsed file, not copied, so each can be taken only once.
 */
#include "ranker/model.h"

#include <optional>

#include "core/support/text.h"
#include "ranker/json_tree.h"

namespace tovami::ranker {
namespace {

// With each factor at most 2^20, the largest product in check_shapes, 4 * c * c, is at most 2^42
// and cannot wrap a 64-bit integer.
constexpr std::uint64_t kMaxDimension = 1u << 20;

ModelResult<std::string> lookup(const TensorFile& file, const std::string& key) {
  auto it = file.metadata.find(key);
  if (it == file.metadata.end()) return refuse(ModelError::missing_metadata(key));
  return it->second;
}

// Accepts two forms: an object whose members are found by name, or an array of five values in the
// order of kNames, so [100,2,4,64,32] means vocab 100, n_layer 2, n_head 4, n_embd 64 and context
// 32. Object members with other names are ignored. Only the kinds are judged here; load_model
// checks the ranges.
ModelResult<Config> decode_config(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return refuse(ModelError::header("config: " + tree.error()));
  static constexpr const char* kNames[] = {"vocab", "n_layer", "n_head", "n_embd", "context"};
  const JsonNode* values[5] = {};
  if (tree->kind == JsonNode::Kind::Object) {
    for (int i = 0; i < 5; ++i) {
      // Counting is what refuses a repeated member, since last() alone would quietly take the
      // later value. Once the count is 1, last() cannot return null.
      const std::size_t n = tree->count(kNames[i]);
      if (n != 1) {
        return refuse(ModelError::header(std::string("config: member \"") + kNames[i] + "\" " +
                                         (n == 0 ? "is missing" : "is repeated")));
      }
      values[i] = tree->last(kNames[i]);
    }
  } else if (tree->kind == JsonNode::Kind::Array) {
    if (tree->items.size() != 5) {
      return refuse(ModelError::header("config: the array form holds " +
                                       std::to_string(tree->items.size()) + " values, wanted 5"));
    }
    for (int i = 0; i < 5; ++i) values[i] = &tree->items[i];
  } else {
    return refuse(ModelError::header("config: wanted an object or an array, not " +
                                     std::string(kind_name(tree->kind))));
  }
  std::uint64_t out[5] = {};
  for (int i = 0; i < 5; ++i) {
    if (values[i]->kind != JsonNode::Kind::Unsigned) {
      return refuse(ModelError::header(std::string("config: ") + kNames[i] + " is a " +
                                       std::string(kind_name(values[i]->kind)) +
                                       ", wanted a non-negative integer"));
    }
    out[i] = values[i]->number;
  }
  return Config{out[0], out[1], out[2], out[3], out[4]};
}

// An element's position in the array is its token id. One element that is not a string therefore
// refuses the whole list, as skipping it would shift every id after it.
ModelResult<std::vector<std::string>> decode_vocab(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return refuse(ModelError::header("vocab: " + tree.error()));
  if (tree->kind != JsonNode::Kind::Array) {
    return refuse(ModelError::header("vocab: wanted an array of strings, not " +
                                     std::string(kind_name(tree->kind))));
  }
  std::vector<std::string> out;
  out.reserve(tree->items.size());
  for (auto& item : tree->items) {
    if (item.kind != JsonNode::Kind::String) {
      return refuse(ModelError::header("vocab: holds a " + std::string(kind_name(item.kind)) +
                                       ", wanted only strings"));
    }
    // The tree is local and dropped on return, so its text can be moved out.
    out.push_back(std::move(item.text));
  }
  return out;
}

// Takes a dense or a quantized tensor. The entry is erased once its weights are moved out, so a
// second request for the same name reports a missing tensor instead of handing back an emptied
// one.
ModelResult<Weights> take_weights(std::map<std::string, Tensor>& tensors, const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) return refuse(ModelError::missing_tensor(name));
  Weights w = std::move(it->second.weights);
  tensors.erase(it);
  return w;
}

ModelResult<std::vector<float>> take_dense(std::map<std::string, Tensor>& tensors,
                                           const std::string& name) {
  auto it = tensors.find(name);
  if (it == tensors.end()) return refuse(ModelError::missing_tensor(name));
  // Callers keep only the dense vector, so a quantized tensor must be refused before the move; its
  // scales would be lost.
  if (it->second.weights.quantized) {
    return refuse(ModelError::header(
        name + " is quantized, but this tensor is never quantized by export.py"));
  }
  std::vector<float> v = std::move(it->second.weights.dense);
  tensors.erase(it);
  return v;
}

ModelError size_error(const std::string& name, std::uint64_t count, std::uint64_t wanted) {
  return ModelError::geometry(name + " holds " + std::to_string(count) + ", wanted " +
                              std::to_string(wanted));
}

// Returns the error, or nullopt when the matrix fits. A quantized matrix also needs one scale per
// row: with c = 4, qkv is 12 x 4, which takes 48 values and 12 scales.
std::optional<ModelError> check_matrix(const std::string& name, const Weights& w,
                                       std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t expected = rows * cols;
  if (w.count() != expected) return size_error(name, w.count(), expected);
  if (w.quantized && w.scales.size() != rows) {
    return size_error(name + ".scale", w.scales.size(), rows);
  }
  return std::nullopt;
}

std::optional<ModelError> check_vector(const std::string& name, const std::vector<float>& v,
                                       std::uint64_t length) {
  if (v.size() != length) return size_error(name, v.size(), length);
  return std::nullopt;
}

// Expects bounded dimensions, because the products are not tested for overflow. The first mismatch
// ends the check.
std::optional<ModelError> check_shapes(const SentenceModel& m) {
  const std::uint64_t c = m.config.n_embd;
  if (auto e = check_matrix("tok.weight", m.tok, m.config.vocab, c)) return e;
  if (auto e = check_vector("pos.weight", m.pos, m.config.context * c)) return e;
  if (auto e = check_vector("ln_f.weight", m.ln_f_weight, c)) return e;
  for (std::size_t n = 0; n < m.blocks.size(); ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    const Block& b = m.blocks[n];
    if (auto e = check_matrix(p + "qkv", b.qkv, 3 * c, c)) return e;
    if (auto e = check_matrix(p + "proj", b.proj, c, c)) return e;
    if (auto e = check_matrix(p + "fc", b.fc, 4 * c, c)) return e;
    // The shape is that of fc turned round. For c = 4 both hold 64 values, but a quantized fc
    // needs 16 scales and a quantized out needs 4.
    if (auto e = check_matrix(p + "out", b.out, c, 4 * c)) return e;
  }
  // The forward pass reads every bias and norm vector at its full length.
  if (auto e = check_vector("ln_f.bias", m.ln_f_bias, c)) return e;
  for (std::size_t n = 0; n < m.blocks.size(); ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    const Block& b = m.blocks[n];
    const std::pair<const char*, const std::vector<float>*> vectors[] = {
        {"ln1.weight", &b.ln1_weight}, {"ln1.bias", &b.ln1_bias}, {"qkv.bias", &b.qkv_bias},
        {"proj.bias", &b.proj_bias},   {"ln2.weight", &b.ln2_weight}, {"ln2.bias", &b.ln2_bias},
        {"fc.bias", &b.fc_bias},       {"out.bias", &b.out_bias}};
    // Runs parallel to vectors: entry i is the wanted length of vector i. A new vector must be
    // added to both arrays and to the loop bound.
    const std::uint64_t lengths[] = {c, c, 3 * c, c, c, c, 4 * c, c};
    for (std::size_t i = 0; i < 8; ++i) {
      if (auto e = check_vector(p + vectors[i].first, *vectors[i].second, lengths[i])) return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// The model stays local and mutable until the last check has passed. The caller then receives it
// as a pointer to const, and a failure at any step drops what was built so far.
ModelResult<std::shared_ptr<const SentenceModel>> load_model(std::string_view bytes) {
  auto file = read_tensor_file(bytes);
  if (!file) return refuse(file.error());

  auto model = std::make_shared<SentenceModel>();
  auto config_text = lookup(*file, "config");
  if (!config_text) return refuse(config_text.error());
  auto config = decode_config(*config_text);
  if (!config) return refuse(config.error());
  model->config = *config;
  const Config& cfg = model->config;

  auto vocab_text = lookup(*file, "vocab");
  if (!vocab_text) return refuse(vocab_text.error());
  auto vocab = decode_vocab(*vocab_text);
  if (!vocab) return refuse(vocab.error());

  // Attribution and license are optional and stay empty when absent, whereas a missing config or
  // vocab refuses the file.
  if (auto it = file->metadata.find("attribution"); it != file->metadata.end()) {
    model->attribution = it->second;
  }
  if (auto it = file->metadata.find("license"); it != file->metadata.end()) {
    model->license = it->second;
  }

  if (cfg.vocab > kMaxDimension || cfg.n_layer > kMaxDimension || cfg.n_embd > kMaxDimension ||
      cfg.context > kMaxDimension) {
    return refuse(ModelError::geometry("a dimension is larger than any real model"));
  }
  // Zero is tested first, as a remainder by zero is undefined. A head count above n_embd fails
  // too, since the remainder is then n_embd itself, which is why n_head needs no cap above. 64
  // channels pass with 4 heads and are refused with 5, remainder 4.
  if (cfg.n_embd == 0 || cfg.n_head == 0 || cfg.n_embd % cfg.n_head != 0) {
    return refuse(ModelError::geometry(std::to_string(cfg.n_embd) +
                                       " channels do not divide into " +
                                       std::to_string(cfg.n_head) + " heads"));
  }
  // Scoring needs at least one token row and one position row.
  if (cfg.vocab == 0) return refuse(ModelError::geometry("the vocabulary is empty"));
  if (cfg.context == 0) return refuse(ModelError::geometry("the context holds no positions"));
  // Ids stored in chars are positions in this list, so equal sizes keep each id below cfg.vocab,
  // the row count that tok is checked against. The cap on cfg.vocab also makes an id fit into 32
  // bits.
  if (vocab->size() != cfg.vocab) {
    return refuse(ModelError::geometry("vocabulary holds " + std::to_string(vocab->size()) +
                                       " tokens but the configuration says " +
                                       std::to_string(cfg.vocab)));
  }

  for (std::size_t id = 0; id < vocab->size(); ++id) {
    const std::u32string cps = support::DecodeUtf8((*vocab)[id]);
    // Only a token of exactly one code point enters the table: "你" at position 7 gives
    // chars[U+4F60] = 7. If two tokens decode to the same character, the later id wins.
    if (cps.size() == 1) model->chars[cps[0]] = static_cast<std::uint32_t>(id);
  }
  vocab->clear();

  auto& tensors = file->tensors;
  model->blocks.reserve(cfg.n_layer);
  for (std::uint64_t n = 0; n < cfg.n_layer; ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    Block b;
    // Exactly one of dense and matrix is set, and that choice selects take_dense or take_weights.
    // Both point into b, so b may be moved into the model only after the loop over slots.
    struct Slot {
      const char* suffix;
      std::vector<float>* dense;
      Weights* matrix;
    };
    const Slot slots[] = {
        {"ln1.weight", &b.ln1_weight, nullptr}, {"ln1.bias", &b.ln1_bias, nullptr},
        {"qkv.weight", nullptr, &b.qkv},        {"qkv.bias", &b.qkv_bias, nullptr},
        {"proj.weight", nullptr, &b.proj},      {"proj.bias", &b.proj_bias, nullptr},
        {"ln2.weight", &b.ln2_weight, nullptr}, {"ln2.bias", &b.ln2_bias, nullptr},
        {"fc.weight", nullptr, &b.fc},          {"fc.bias", &b.fc_bias, nullptr},
        {"out.weight", nullptr, &b.out},        {"out.bias", &b.out_bias, nullptr}};
    for (const Slot& s : slots) {
      if (s.dense != nullptr) {
        auto v = take_dense(tensors, p + s.suffix);
        if (!v) return refuse(v.error());
        *s.dense = std::move(*v);
      } else {
        auto w = take_weights(tensors, p + s.suffix);
        if (!w) return refuse(w.error());
        *s.matrix = std::move(*w);
      }
    }
    model->blocks.push_back(std::move(b));
  }
  auto tok = take_weights(tensors, "tok.weight");
  if (!tok) return refuse(tok.error());
  model->tok = std::move(*tok);
  for (auto [name, slot] : {std::pair{"pos.weight", &model->pos},
                            std::pair{"ln_f.weight", &model->ln_f_weight},
                            std::pair{"ln_f.bias", &model->ln_f_bias}}) {
    auto v = take_dense(tensors, name);
    if (!v) return refuse(v.error());
    *slot = std::move(*v);
  }
  if (auto e = check_shapes(*model)) return refuse(*e);
  return std::shared_ptr<const SentenceModel>(std::move(model));
}

}  // namespace tovami::ranker
