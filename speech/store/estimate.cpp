/*
 * Computes a model file's size from checkpoint dimensions alone, with no weights read.
 * estimate_size picks the family's function, which reads and checks its dimensions, then adds each
 * tensor by name and shape to a Tally; done() closes the sum with the fixed header fields and the
 * keys. Tensor names matter here: the storage rule receives them when it chooses a type, and their
 * lengths count towards the header.
 */
#include "speech/store/estimate.h"

#include <charconv>
#include <stdexcept>

#include "ggml.h"
#include "speech/core/conventions.h"

namespace speech::store {
namespace {

using worker::JsonValue;

// The file's alignment: every tensor's data starts at a multiple of it.
constexpr uint64_t kAlignment = 32;

// Reads one positive int64 from the number's text, so a value too large for int64 fails in
// from_chars instead of wrapping. Zero and negatives are refused too, which lets the callers
// multiply and divide without checks for them. `path` serves the message only.
int64_t dimension(const JsonValue& object, const std::string& path, const std::string& key) {
  const JsonValue* v = object.find(key);
  int64_t out = 0;
  if (v == nullptr || v->kind != JsonValue::number || !v->is_integer() ||
      std::from_chars(v->text.data(), v->text.data() + v->text.size(), out).ec != std::errc() || out <= 0) {
    throw std::runtime_error("the shape gives no " + path + key + " as a positive whole number");
  }
  return out;
}

// The reference points into `shape`, which must outlive it.
const JsonValue& part(const JsonValue& shape, const std::string& key) {
  const JsonValue* v = shape.find(key);
  if (v == nullptr || v->kind != JsonValue::object) throw std::runtime_error("the shape has no object " + key);
  return *v;
}

// Only the table's names are lowered, so `type` must already be in lower case: one with a capital
// letter matches no row and throws.
ggml_type file_type_of(const std::string& type) {
  for (const WeightType& row : weight_types()) {
    std::string name = storage_type_name(row.type);
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == type) return row.type;
  }
  throw std::runtime_error("no weight type " + type);
}

// Sums the tensors as the file stores them: each by its storage rule, the header by its name and
// dimensions.
class Tally {
 public:
  explicit Tally(ggml_type file_type) : file_type_(file_type) {}

  // widths[0] is the row length, as in ggml's dimension order, and must be present. Quantized
  // types pack whole blocks along a row, so bytes are taken per row and multiplied by the product
  // of the other dimensions.
  void add(const std::string& name, std::vector<int64_t> widths, const Storage& storage) {
    const ggml_type type = storage.choose_type(name, widths[0], file_type_);
    int64_t rows = 1;
    for (size_t i = 1; i < widths.size(); ++i) rows *= widths[i];
    const uint64_t bytes = ggml_row_size(type, widths[0]) * static_cast<uint64_t>(rows);
    // Rounds up to the next multiple of 32: 100 bytes give 131 / 32 = 4 blocks, so 128; 128 stays
    // 128.
    out_.tensors += (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // Name (length and bytes), the count of dimensions, each dimension, the type and the offset.
    out_.header += 8 + name.size() + 4 + 8 * widths.size() + 4 + 8;
  }
  SizeEstimate done(uint64_t keys) {
    // GGUF's magic, version, tensor count and key count, then the keys. The last term bounds the
    // padding before the tensor data, which is at most 31 bytes.
    out_.header += 4 + 4 + 8 + 8 + keys + kAlignment;
    return out_;
  }

 private:
  ggml_type file_type_;
  SizeEstimate out_;
};

SizeEstimate qwen3_asr(const JsonValue& shape, ggml_type file_type, uint64_t text_bytes) {
  static const Storage f32 = storage_releases_f32();
  static const Storage f16 = storage_releases_flagged();
  const Storage& w = storage_releases_of_weight_types();
  const JsonValue& audio = part(shape, "audio_config");
  const JsonValue& text = part(shape, "text_config");
  const std::string a = "audio_config.", t = "text_config.";
  const int64_t n_fft = dimension(shape, "", "n_fft"), mels = dimension(audio, a, "num_mel_bins"),
                d = dimension(audio, a, "d_model"), layers = dimension(audio, a, "encoder_layers"),
                f = dimension(audio, a, "encoder_ffn_dim"), ch = dimension(audio, a, "downsample_hidden_size"),
                vocab = dimension(text, t, "vocab_size"), h = dimension(text, t, "hidden_size"),
                inter = dimension(text, t, "intermediate_size"), dec_layers = dimension(text, t, "num_hidden_layers"),
                nh = dimension(text, t, "num_attention_heads"), nkv = dimension(text, t, "num_key_value_heads"),
                hd = dimension(text, t, "head_dim");
  // Required rather than defaulted, since it decides whether a second tensor of h by vocab is
  // counted.
  const JsonValue* tied = text.find("tie_word_embeddings");
  if (tied == nullptr || tied->kind != JsonValue::boolean) {
    throw std::runtime_error("the shape gives no text_config.tie_word_embeddings as true or false");
  }
  // Mel bands left after three convolutions that each halve them, rounding up: 128 gives 64, 32,
  // 16, and 5 gives 3, 2, 1. enc.conv_out takes these bands times the channels as its row length.
  int64_t freq = mels;
  for (int i = 0; i < 3; ++i) freq = (freq - 1) / 2 + 1;

  Tally tally(file_type);
  tally.add("frontend.window", {n_fft}, f32);
  // A real transform of n_fft samples has n_fft / 2 + 1 bins, so 400 gives 201.
  tally.add("frontend.filterbank", {n_fft / 2 + 1, mels}, f32);
  // The first convolution has one input channel where the others have ch, so its weight is added
  // here; the loop below adds its bias but skips its weight.
  tally.add("enc.conv.1.weight", {3, 3, 1, ch}, f16);
  tally.add("enc.conv_out.weight", {ch * freq, d}, w);
  tally.add("enc.norm.weight", {d}, f32);
  tally.add("enc.norm.bias", {d}, f32);
  tally.add("proj.1.weight", {d, d}, w);
  tally.add("proj.1.bias", {d}, f32);
  tally.add("proj.2.weight", {d, h}, w);
  tally.add("proj.2.bias", {h}, f32);
  tally.add("dec.token_embd", {h, vocab}, w);
  // The publishers store the head apart from the embedding; the file keeps it.
  if (!tied->flag) tally.add("dec.output", {h, vocab}, w);
  for (int c = 1; c <= 3; ++c) {
    const std::string name = "enc.conv." + std::to_string(c);
    if (c > 1) tally.add(name + ".weight", {3, 3, ch, ch}, f16);
    tally.add(name + ".bias", {ch}, f32);
  }
  // The index is part of the name, so block 10's tensors each take one header byte more than block
  // 9's.
  for (int64_t i = 0; i < layers; ++i) {
    const std::string p = "enc.blk." + std::to_string(i) + ".";
    for (const char* norm : {"attn_norm", "ffn_norm"}) {
      tally.add(p + norm + ".weight", {d}, f32);
      tally.add(p + norm + ".bias", {d}, f32);
    }
    for (const char* proj : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      tally.add(p + proj + ".weight", {d, d}, w);
      tally.add(p + proj + ".bias", {d}, f32);
    }
    tally.add(p + "ffn_up.weight", {d, f}, w);
    tally.add(p + "ffn_up.bias", {f}, f32);
    tally.add(p + "ffn_down.weight", {f, d}, w);
    tally.add(p + "ffn_down.bias", {d}, f32);
  }
  for (int64_t i = 0; i < dec_layers; ++i) {
    const std::string p = "dec.blk." + std::to_string(i) + ".";
    tally.add(p + "attn_norm", {h}, f32);
    tally.add(p + "ffn_norm", {h}, f32);
    // Heads times head_dim need not equal the hidden size, and keys and values may have fewer
    // heads than queries. With nh 16, nkv 8 and hd 128, attn_q is 2048 wide and attn_k and attn_v
    // are 1024.
    tally.add(p + "attn_q", {h, nh * hd}, w);
    tally.add(p + "attn_k", {h, nkv * hd}, w);
    tally.add(p + "attn_v", {h, nkv * hd}, w);
    tally.add(p + "attn_o", {nh * hd, h}, w);
    // These norms are one head wide, not nh * hd.
    tally.add(p + "attn_q_norm", {hd}, f32);
    tally.add(p + "attn_k_norm", {hd}, f32);
    tally.add(p + "ffn_gate", {h, inter}, w);
    tally.add(p + "ffn_up", {h, inter}, w);
    tally.add(p + "ffn_down", {inter, h}, w);
  }
  tally.add("dec.norm", {h}, f32);
  // The keys: the tokenizer's tokens and merges, each string with its 8-byte length (no more
  // strings than the vocabulary has ids, twice), are within the text of the files they come
  // from; the other keys within 64 KiB.
  return tally.done(text_bytes + 2 * 8 * static_cast<uint64_t>(vocab) + 65536);
}

// Silero VAD: `shape` holds the STFT's "n_fft", the four convolutions' output "channels" and
// the LSTM's "hidden" width; every tensor F32, the two LSTM biases summed into one.
SizeEstimate silero_vad(const JsonValue& shape, ggml_type file_type, uint64_t text_bytes) {
  static const Storage f32 = storage_releases_f32();
  const int64_t n_fft = dimension(shape, "", "n_fft"), hidden = dimension(shape, "", "hidden");
  const JsonValue* channels = shape.find("channels");
  if (channels == nullptr || channels->kind != JsonValue::array || channels->elements.size() != 4) {
    throw std::runtime_error("the shape gives no four channels");
  }
  Tally tally(file_type);
  // For an even n_fft this is two rows per bin, the real and the imaginary part: 256 gives 258,
  // twice 129.
  tally.add("stft.basis", {n_fft, n_fft + 2}, f32);
  int64_t in = n_fft / 2 + 1;
  for (int n = 0; n < 4; ++n) {
    // dimension() looks a value up by key, so the array element is wrapped in a one-member object
    // to get the same checks. A bad element is reported as channels.width, whatever its position.
    JsonValue holder;
    holder.kind = JsonValue::object;
    holder.members.push_back({"width", channels->elements[static_cast<size_t>(n)]});
    const int64_t out = dimension(holder, "channels.", "width");
    tally.add("encoder." + std::to_string(n) + ".weight", {3, in, out}, f32);
    tally.add("encoder." + std::to_string(n) + ".bias", {out}, f32);
    in = out;
  }
  // An LSTM's four gates are stacked in one matrix, hence 4 * hidden. `in` now holds the last
  // convolution's output width.
  tally.add("lstm.ih.weight", {in, 4 * hidden}, f32);
  tally.add("lstm.hh.weight", {hidden, 4 * hidden}, f32);
  tally.add("lstm.bias", {4 * hidden}, f32);
  tally.add("decoder.weight", {hidden, 1}, f32);
  tally.add("decoder.bias", {1}, f32);
  // No vocabulary is read here, so there is no term for string lengths as in the other family.
  return tally.done(text_bytes + 65536);
}

}  // namespace

// Keep this list in step with the branches of estimate_size, which throws for any other family.
bool estimates_family(const std::string& family) { return family == "qwen3-asr" || family == "silero-vad"; }

SizeEstimate estimate_size(const std::string& family, const JsonValue& shape, const std::string& type,
                           uint64_t text_bytes) {
  if (family == "qwen3-asr") return qwen3_asr(shape, file_type_of(type), text_bytes);
  // The type is looked up here as well, so an unknown one throws even though these tensors are
  // stored as F32.
  if (family == "silero-vad") return silero_vad(shape, file_type_of(type), text_bytes);
  throw std::runtime_error("no estimate of a file of " + family + " from its shape");
}

// Matches the suffix at the end of the name only, so model.safetensors.index.json counts as text.
// The length test comes first because the subtraction would wrap on a name shorter than the
// suffix.
uint64_t source_text_bytes(const CatalogSource& source) {
  const std::string weights = ".safetensors";
  uint64_t bytes = 0;
  for (const SourceFile& f : source.files) {
    const bool weight = f.file.size() >= weights.size() &&
                        f.file.compare(f.file.size() - weights.size(), weights.size(), weights) == 0;
    if (!weight) bytes += f.size;
  }
  return bytes;
}

}  // namespace speech::store
