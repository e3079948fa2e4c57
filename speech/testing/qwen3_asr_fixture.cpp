/*
 * Builds a tiny speech recognition model in memory as a GgufWriter and can write it to a folder. A
 * fixed vocabulary comes first, and the rigged chains and the metadata refer to tokens by their
 * position in it. qwen3_asr_writer then sets the metadata and draws the random weights from one
 * generator seeded by the fixture, so the order of the draws is part of the result. When the
 * fixture has chains, the embedding and the feed-forward weights of the decoder are filled by hand
 * instead, as a lookup table from each token to its successor.
 */
#include "speech/testing/qwen3_asr_fixture.h"

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>

#include "ggml.h"
#include "speech/core/model_keys.h"

namespace speech::fixtures {
namespace {

// Two bytes are enough for the byte symbols, whose code points stop at 323: U+010A, the symbol of
// byte 10, becomes C4 8A.
std::string utf8_of(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The order matters to qwen3_asr_writer: it takes the end-of-sequence ids from positions 2 and 0,
// and leaves the last entry, <asr_text>, out of the special ids.
const std::vector<std::string>& added_texts() {
  static const std::vector<std::string> texts = {"<|endoftext|>",   "<|im_start|>",  "<|im_end|>", "<|audio_start|>",
                                                 "<|audio_end|>",   "<|audio_pad|>", "<asr_text>"};
  return texts;
}

// Weight storage: the file's type when the row fits its blocks, else F16 (F32 in an F32 file).
ggml_type weight_type(uint32_t file_type, int64_t row) {
  if (file_type == 0) return GGML_TYPE_F32;
  // Q8_0 packs 32 values to a block and a row must fill whole blocks, so a row of 64 is quantized
  // while the default enc.conv_out row of 16 falls back to F16.
  if (file_type == 7 && row % 32 == 0) return GGML_TYPE_Q8_0;
  return GGML_TYPE_F16;
}

}  // namespace

// Printable bytes keep their own code point; the other 68 take those from 256 up, in byte order.
// That is why the loop counts from 0 for any byte: the number of unprintable bytes before it
// decides the symbol. Byte 10 gets 266 (Ċ), byte 32 gets 288 (Ġ) and byte 173, the last, 323.
std::string qwen3_asr_byte_token(uint8_t b) {
  uint32_t next = 256;
  for (uint32_t c = 0; c < 256; ++c) {
    const bool printable = (c >= 33 && c <= 126) || (c >= 161 && c <= 172) || c >= 174;
    const uint32_t cp = printable ? c : next++;
    if (c == b) return utf8_of(cp);
  }
  return {};
}

// A token's index is its id. Bytes fill 0 to 255, the 17 words 256 to 272 and the seven added
// tokens 273 to 279, so a new word shifts the added ids. The list is built once, on the first
// call.
const std::vector<std::string>& qwen3_asr_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> t;
    for (uint32_t b = 0; b < 256; ++b) t.push_back(qwen3_asr_byte_token(static_cast<uint8_t>(b)));
    for (const char* word : {"Ġh", "Ġhe", "Ġhel", "Ġhell", "Ġhello", "Ġw", "Ġwo", "Ġwor", "Ġworl", "Ġworld",
                             "language", "ĠEnglish", "ĠChinese", "ĠKlingon", "ĠNone", "Ġla", "ĊĊ"}) {
      t.push_back(word);
    }
    for (const std::string& a : added_texts()) t.push_back(a);
    return t;
  }();
  return tokens;
}

// Within a word each merge extends the result of the one before: "Ġ h" gives Ġh, which "Ġh e"
// turns into Ġhe. Every half and every result must therefore be in qwen3_asr_tokens. Tokens such
// as "language" and "ĠEnglish" have no merges, so these rules alone don't build them from bytes.
std::vector<std::string> qwen3_asr_merges() {
  return {"Ġ h", "Ġh e", "Ġhe l", "Ġhel l", "Ġhell o", "Ġ w", "Ġw o", "Ġwo r", "Ġwor l", "Ġworl d", "Ċ Ċ"};
}

// Expects the symbol form, "Ġhello" and not " hello". An unknown text throws, so a misspelt chain
// fails while the model is built.
int32_t qwen3_asr_token_id(const std::string& text) {
  const std::vector<std::string>& tokens = qwen3_asr_tokens();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == text) return static_cast<int32_t>(i);
  }
  throw std::invalid_argument("the fixture's vocabulary has no token " + text);
}

Qwen3AsrFixture qwen3_asr_hello_world() {
  Qwen3AsrFixture f;
  // The chain starts at the newline because the prompt without a language ends in "assistant\n",
  // and the last prompt token picks the first output. A prompt that ends in <asr_text> enters the
  // same chain there and goes on with "Ġhello".
  f.chains = {{qwen3_asr_byte_token('\n'), "language", "ĠEnglish", "<asr_text>", "Ġhello", "Ġworld", "<|im_end|>"}};
  return f;
}

GgufWriter qwen3_asr_writer(const Qwen3AsrFixture& f) {
  const std::vector<std::string>& tokens = qwen3_asr_tokens();
  // With 280 tokens and seven added ones this is 273, which makes the end-of-sequence ids below
  // 275 (<|im_end|>) and 273 (<|endoftext|>).
  const int32_t first_added = static_cast<int32_t>(tokens.size() - added_texts().size());
  std::vector<int32_t> added_ids;
  for (size_t i = 0; i < added_texts().size(); ++i) added_ids.push_back(first_added + static_cast<int32_t>(i));
  const std::vector<int32_t> special_ids(added_ids.begin(), added_ids.end() - 1);
  const std::string q = "qwen3-asr.";
  // The extra rows have ids without any token text: by default 284 rows for 280 tokens.
  const uint32_t vocab = static_cast<uint32_t>(tokens.size()) + f.extra_vocabulary;

  ModelHead head = tiny_model_head("qwen3-asr", "Qwen3-ASR Tiny", "qwen3-asr-tiny", "recognition");
  head.general.file_type = f.file_type;
  head.speech.language_use = "steers";
  head.speech.sample_rate = f.sample_rate;
  head.speech.languages = f.languages;
  GgufWriter w;
  w.set_model_head(head)
      .set_array(q + "language_names", f.language_names)
      .set(q + "frontend.n_fft", f.n_fft)
      .set(q + "frontend.n_mels", f.n_mels)
      .set(q + "frontend.hop_length", f.hop_length)
      .set(q + "frontend.log_floor", 1e-10f)
      .set(q + "frontend.dynamic_range", 8.0f)
      .set(q + "frontend.log_offset", 4.0f)
      .set(q + "frontend.log_divisor", 4.0f)
      .set(q + "audio.min_samples", f.min_samples)
      .set(q + "audio.max_samples", f.max_samples)
      .set(q + "audio.split_search_samples", f.split_search_samples)
      .set(q + "audio.split_window_samples", f.split_window_samples)
      .set(q + "encoder.d_model", f.d_model)
      .set(q + "encoder.num_heads", f.num_heads)
      .set(q + "encoder.ffn_dim", f.ffn_dim)
      .set(q + "encoder.num_layers", f.num_layers)
      .set(q + "encoder.chunk_frames", f.chunk_frames)
      .set(q + "encoder.window_frames", f.window_frames)
      .set(q + "encoder.norm_eps", 1e-5f)
      .set(q + "encoder.max_timescale", 10000.0f)
      .set(q + "decoder.hidden_size", f.hidden)
      .set(q + "decoder.intermediate_size", f.intermediate)
      .set(q + "decoder.num_hidden_layers", f.decoder_layers)
      .set(q + "decoder.num_attention_heads", f.heads)
      .set(q + "decoder.num_key_value_heads", f.kv_heads)
      .set(q + "decoder.head_dim", f.head_dim)
      .set(q + "decoder.rms_norm_eps", 1e-6f)
      .set(q + "decoder.rope_theta", 1000000.0f)
      .set(q + "decoder.vocab_size", vocab)
      .set(q + "decoder.max_position_embeddings", f.max_positions)
      .set(q + "prompt.before_context", "<|im_start|>system\n")
      .set(q + "prompt.before_audio", "<|im_end|>\n<|im_start|>user\n<|audio_start|>")
      .set(q + "prompt.after_audio", "<|audio_end|><|im_end|>\n<|im_start|>assistant\n")
      .set(q + "prompt.language_prefix", "language ")
      .set(q + "output.repetition_threshold", f.repetition_threshold)
      .set(q + "output.repetition_max_period", f.repetition_max_period)
      .set_array(q + "tokenizer.tokens", tokens)
      .set_array(q + "tokenizer.merges", qwen3_asr_merges())
      .set_array(q + "tokenizer.added_ids", added_ids)
      .set_array(q + "tokenizer.special_ids", special_ids)
      .set(q + "prompt.asr_text", "<asr_text>")
      .set(q + "prompt.audio_token", "<|audio_pad|>")
      .set_array(q + "generation.eos_ids", std::vector<int32_t>{first_added + 2, first_added})
      .set(q + "generation.max_new_tokens", f.max_new_tokens);
  if (f.file_type != 0) w.set(key::quantization_version, uint32_t{2});

  // Each tensor takes the next numbers of this one sequence, so adding, removing or moving a draw
  // changes all random weights after it for the same seed.
  std::mt19937 random(f.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Dividing by the root of the input width keeps a product's spread near that of its input,
  // whatever the width.
  auto matrix = [&](int64_t in, int64_t out) {
    std::vector<float> v(static_cast<size_t>(in * out));
    const float spread = 1.0f / std::sqrt(static_cast<float>(in));
    for (float& x : v) x = spread * normal(random);
    return v;
  };
  auto vector = [&](int64_t n, float centre) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = centre + 0.1f * normal(random);
    return v;
  };
  const ggml_type f16 = f.file_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  // Empty values mean random ones. A tensor meant to be zero must be passed as a full vector of
  // zeros.
  auto weight = [&](const std::string& name, int64_t in, int64_t out, std::vector<float> values = {}) {
    if (values.empty()) values = matrix(in, out);
    w.add_as(name, {in, out}, values, weight_type(f.file_type, in));
  };
  const int64_t n_fft = f.n_fft, bins = n_fft / 2 + 1, mels = f.n_mels, d = f.d_model, ch = f.channels;
  const int64_t h = f.hidden;
  // Each of the three convolutions halves the mel axis, rounding up: 16 becomes 8, 4, then 2. With
  // 8 channels enc.conv_out then reads rows of 8 * 2 = 16.
  int64_t freq = mels;
  for (int i = 0; i < 3; ++i) freq = (freq - 1) / 2 + 1;

  std::vector<float> window(static_cast<size_t>(n_fft));
  for (int64_t i = 0; i < n_fft; ++i) {
    // A periodic Hann window: the divisor is n_fft and not n_fft - 1, so with 64 points it is 0 at
    // index 0 and peaks at 1 at index 32.
    window[static_cast<size_t>(i)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) /
                                                                             static_cast<double>(n_fft)));
  }
  w.add_f32("frontend.window", {n_fft}, window);
  // Overlapping triangles of rising width; the last filter is all zeros.
  std::vector<float> bank(static_cast<size_t>(bins * mels), 0.0f);
  // Each filter but the last gets up to four neighbouring bins with random weights of at least
  // 0.25. With 33 bins and 16 mels they start at bins 0, 1, 3, 5 and so on, so neighbours share
  // bins.
  for (int64_t k = 0; k + 1 < mels; ++k) {
    const int64_t first = k * (bins - 4) / mels;
    for (int64_t b = first; b < std::min(bins, first + 4); ++b) {
      bank[static_cast<size_t>(k * bins + b)] = 0.25f + 0.5f * std::abs(normal(random));
    }
  }
  w.add_f32("frontend.filterbank", {bins, mels}, bank);
  // Convolution kernels don't go through weight(): their rows are 3 long and can't fill a Q8_0
  // block. The spread uses the 9 inputs of one output.
  w.add_as("enc.conv.1.weight", {3, 3, 1, ch}, matrix(9, ch), f16);
  weight("enc.conv_out.weight", ch * freq, d);
  w.add_f32("enc.norm.weight", {d}, vector(d, 1.0f));
  w.add_f32("enc.norm.bias", {d}, vector(d, 0.0f));
  weight("proj.1.weight", d, d);
  w.add_f32("proj.1.bias", {d}, vector(d, 0.0f));
  weight("proj.2.weight", d, h);
  w.add_f32("proj.2.bias", {h}, vector(h, 0.0f));

  const bool rigged = !f.chains.empty();
  std::map<int32_t, int32_t> slots;
  std::map<int32_t, int32_t> next;
  if (rigged) {
    // The 64 dimensions are split by hand: 0 to 30 say which token is current, 32 to 62 which one
    // to output, and 63 is always 1. The feed-forward layer needs one unit per slot, hence 32.
    if (h != 64 || f.intermediate != 32) throw std::invalid_argument("a rigged decoder needs hidden 64, intermediate 32");
    for (const auto& chain : f.chains) {
      for (size_t i = 0; i < chain.size(); ++i) {
        const int32_t id = qwen3_asr_token_id(chain[i]);
        // Slots are numbered in order of first appearance. The right side is evaluated before the
        // new entry is made, so the first token gets slot 0.
        if (!slots.count(id)) slots[id] = static_cast<int32_t>(slots.size());
        // There is one successor per token: if a token comes twice, in one chain or in two, the
        // later successor replaces the earlier.
        if (i + 1 < chain.size()) next[id] = qwen3_asr_token_id(chain[i + 1]);
      }
    }
    // A slot of 31 would put its output direction at 32 + 31 = 63, on top of the constant.
    if (slots.size() > 31) throw std::invalid_argument("a rigged decoder holds at most 31 tokens");
  }
  if (rigged) {
    // Tokens outside the chains keep a zero row, so where this table also serves as the output
    // head their logit is 0, below that of any chain token.
    std::vector<float> table(static_cast<size_t>(h * vocab), 0.0f);
    for (const auto& [id, slot] : slots) {
      float* row = table.data() + static_cast<size_t>(id) * static_cast<size_t>(h);
      row[slot] = 1.0f;
      row[32 + slot] = 1.0f;
      row[63] = 1.0f;
    }
    weight("dec.token_embd", h, vocab, table);
  } else {
    std::vector<float> table(static_cast<size_t>(h * vocab));
    // Small next to what the layers add, so that the picks follow the context.
    for (float& x : table) x = 0.05f * normal(random);
    weight("dec.token_embd", h, vocab, table);
  }
  if (f.own_head) {
    std::vector<float> head(static_cast<size_t>(h * vocab));
    for (float& x : head) x = 0.05f * normal(random);
    weight("dec.output", h, vocab, head);
  }

  for (int c = 1; c <= 3; ++c) {
    const std::string name = "enc.conv." + std::to_string(c);
    // The first kernel has a single input channel and was added above, so only its bias is left to
    // add here.
    if (c > 1) w.add_as(name + ".weight", {3, 3, ch, ch}, matrix(9 * ch, ch), f16);
    w.add_f32(name + ".bias", {ch}, vector(ch, 0.0f));
  }
  const int64_t ff = f.ffn_dim;
  for (uint32_t i = 0; i < f.num_layers; ++i) {
    const std::string p = "enc.blk." + std::to_string(i) + ".";
    w.add_f32(p + "attn_norm.weight", {d}, vector(d, 1.0f));
    w.add_f32(p + "attn_norm.bias", {d}, vector(d, 0.0f));
    for (const char* part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      weight(p + part + ".weight", d, d);
      w.add_f32(p + part + ".bias", {d}, vector(d, 0.0f));
    }
    w.add_f32(p + "ffn_norm.weight", {d}, vector(d, 1.0f));
    w.add_f32(p + "ffn_norm.bias", {d}, vector(d, 0.0f));
    weight(p + "ffn_up.weight", d, ff);
    w.add_f32(p + "ffn_up.bias", {ff}, vector(ff, 0.0f));
    weight(p + "ffn_down.weight", ff, d);
    w.add_f32(p + "ffn_down.bias", {d}, vector(d, 0.0f));
  }

  const int64_t inter = f.intermediate, qw = int64_t{f.heads} * f.head_dim, kvw = int64_t{f.kv_heads} * f.head_dim;
  const int64_t hd = f.head_dim;
  for (uint32_t l = 0; l < f.decoder_layers; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    // Norm weights of exactly 1 scale all dimensions alike, which keeps the order of the rigged
    // logits.
    w.add_f32(p + "attn_norm", {h}, rigged ? std::vector<float>(static_cast<size_t>(h), 1.0f) : vector(h, 1.0f));
    w.add_f32(p + "ffn_norm", {h}, rigged ? std::vector<float>(static_cast<size_t>(h), 1.0f) : vector(h, 1.0f));
    weight(p + "attn_q", h, qw);
    weight(p + "attn_k", h, kvw);
    weight(p + "attn_v", h, kvw);
    // A zero output projection makes attention add nothing, so neither the audio nor earlier
    // tokens can change the rigged pick. The random query, key and value weights then have no
    // effect.
    weight(p + "attn_o", qw, h, rigged ? std::vector<float>(static_cast<size_t>(qw * h), 0.0f) : matrix(qw, h));
    w.add_f32(p + "attn_q_norm", {hd}, vector(hd, 1.0f));
    w.add_f32(p + "attn_k_norm", {hd}, vector(hd, 1.0f));
    if (!rigged) {
      weight(p + "ffn_gate", h, inter);
      weight(p + "ffn_up", h, inter);
      weight(p + "ffn_down", inter, h);
      continue;
    }
    // Layer 0 maps the slot of the current token to the output direction of its successor.
    std::vector<float> gate(static_cast<size_t>(h * inter), 0.0f), up(gate.size(), 0.0f), down(gate.size(), 0.0f);
    // Later layers keep all three matrices at zero and pass the state through unchanged.
    if (l == 0) {
      for (int64_t r = 0; r < inter; ++r) {
        // Dimension 63 is set in every chain token, so this opens the gate of each unit, while up
        // lets only the unit of the current slot respond. A chain token has three ones in 64
        // dimensions, which RMS normalization scales to about 4.62; gate and up then give about
        // 13.9 * 4.62 = 64.
        gate[static_cast<size_t>(r * h + 63)] = 3.0f;
        if (r < 31) up[static_cast<size_t>(r * h + r)] = 1.0f;
      }
      for (const auto& [from, to] : next) {
        // Rows are output dimensions and columns are units. In the hello world chain the newline
        // has slot 0 and "language" slot 1, so row 33, column 0 is set. The successor's logit is
        // then about 65 before the final norm's scaling, against 3 for the current token and 1 for
        // other chain tokens. Without a successor nothing is added and the 3 wins, so the token
        // repeats.
        down[static_cast<size_t>((32 + slots[to]) * inter + slots[from])] = 1.0f;
      }
    }
    weight(p + "ffn_gate", h, inter, gate);
    weight(p + "ffn_up", h, inter, up);
    weight(p + "ffn_down", inter, h, down);
  }
  w.add_f32("dec.norm", {h}, rigged ? std::vector<float>(static_cast<size_t>(h), 1.0f) : vector(h, 1.0f));
  return w;
}

std::string write_qwen3_asr_model(const std::filesystem::path& folder, const Qwen3AsrFixture& fixture,
                                  const std::string& file_name) {
  return qwen3_asr_writer(fixture).write_to(folder, file_name);
}

}  // namespace speech::fixtures
