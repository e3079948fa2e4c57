/*
 * Builds small random models and serializes them into the container format that the ranker reads.
 * random_model fills a ModelSpec with tensors and metadata, which a test may alter before
 * write_model lays it out as a header and a data region; container then puts the length in front.
 * Shapes, spans and metadata are written as given, without a consistency check, so a deliberately
 * broken spec reaches the reader intact.
 */
#include "ranker/testing/model_writer.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

namespace tovami::ranker::testing {
namespace {

// Writes the low `width` bytes of v, lowest first on any host; higher bytes are dropped.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string entry(const std::string& dtype, const std::vector<std::uint64_t>& shape,
                  std::size_t begin, std::size_t end) {
  // nlohmann::json makes an object of a list whose elements are all pairs led by a string, so the
  // outer braces give an object while {begin, end} stays an array.
  nlohmann::json j = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, end}}};
  return j.dump();
}

}  // namespace

// The inverse of widen_half for zeros and normal values. It aborts instead of rounding, so a test
// never compares against a value that changed on the way into the file. 1.0f has exponent field
// 127, and 127 - 112 = 15 gives 0x3C00.
std::uint16_t exact_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000u;
  // Zero has to leave early: its exponent would come out as -112 and abort below.
  if ((bits & 0x7FFFFFFFu) == 0) return static_cast<std::uint16_t>(sign);
  const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 112;
  // Refuses results that would be subnormal, infinite, NaN or too large, and mantissas with any of
  // the 13 bits that a half cannot hold.
  if (exponent <= 0 || exponent >= 31 || (bits & 0x1FFFu) != 0) std::abort();
  return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) |
                                    ((bits >> 13) & 0x3FFu));
}

// One generator feeds the tensors in the order of the add calls below, so adding, removing or
// moving a call changes the values of those after it, even for the same seed.
ModelSpec random_model(std::uint64_t vocab, std::uint64_t n_layer, std::uint64_t n_head,
                      std::uint64_t n_embd, std::uint64_t context, Storage storage,
                      std::uint32_t seed) {
  ModelSpec spec;
  spec.vocab = vocab;
  spec.n_layer = n_layer;
  spec.n_head = n_head;
  spec.n_embd = n_embd;
  spec.context = context;
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Steps of 1/256 below 2 in magnitude are exact in half precision.
  auto value = [&](float spread) {
    float v = std::round(normal(rng) * spread * 256.0f) / 256.0f;
    // Caps the tails of the normal distribution at 511/256, the largest step below 2.
    return std::fmax(-511.0f / 256.0f, std::fmin(511.0f / 256.0f, v));
  };
  const std::uint64_t c = n_embd;
  auto add_vector = [&](const std::string& name, std::uint64_t n, float centre, float spread) {
    TensorData t;
    t.dtype = storage == Storage::F16 ? "F16" : "F32";
    t.shape = {n};
    // With a centre of 1 the sum reaches at most 767/256, which still fits the 11 significant bits
    // of a half.
    for (std::uint64_t i = 0; i < n; ++i) t.floats.push_back(centre + value(spread));
    spec.tensors[name] = std::move(t);
  };
  auto add_matrix = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols,
                        float spread, bool may_quantize) {
    TensorData t;
    t.shape = {rows, cols};
    // Under I8 storage, matrices that may not be quantized fall through to F32, as the vectors do.
    if (storage == Storage::I8 && may_quantize) {
      t.dtype = "I8";
      std::uniform_int_distribution<int> byte(-127, 127);
      for (std::uint64_t i = 0; i < rows * cols; ++i) t.bytes.push_back(static_cast<std::int8_t>(byte(rng)));
      // The scales differ between neighbouring rows by up to 6 percent, so applying the scale of
      // the wrong row changes the result.
      for (std::uint64_t r = 0; r < rows; ++r) t.scales.push_back(spread / 127.0f * (1.0f + 0.01f * static_cast<float>(r % 7)));
    } else {
      t.dtype = storage == Storage::F16 ? "F16" : "F32";
      for (std::uint64_t i = 0; i < rows * cols; ++i) t.floats.push_back(value(spread));
    }
    spec.tensors[name] = std::move(t);
  };
  // Shrinks the weights as the width grows: 4 channels give 0.5.
  const float w = 1.0f / std::sqrt(static_cast<float>(c));
  add_matrix("tok.weight", vocab, c, 1.0f, true);
  add_matrix("pos.weight", context, c, 0.3f, false);
  add_vector("ln_f.weight", c, 1.0f, 0.1f);
  add_vector("ln_f.bias", c, 0.0f, 0.1f);
  for (std::uint64_t n = 0; n < n_layer; ++n) {
    const std::string p = "blocks." + std::to_string(n) + ".";
    add_vector(p + "ln1.weight", c, 1.0f, 0.1f);
    add_vector(p + "ln1.bias", c, 0.0f, 0.1f);
    // Shapes are rows first: 3 * c outputs from c inputs.
    add_matrix(p + "qkv.weight", 3 * c, c, w * 2.0f, true);
    add_vector(p + "qkv.bias", 3 * c, 0.0f, 0.1f);
    add_matrix(p + "proj.weight", c, c, w, true);
    add_vector(p + "proj.bias", c, 0.0f, 0.1f);
    add_vector(p + "ln2.weight", c, 1.0f, 0.1f);
    add_vector(p + "ln2.bias", c, 0.0f, 0.1f);
    add_matrix(p + "fc.weight", 4 * c, c, w, true);
    add_vector(p + "fc.bias", 4 * c, 0.0f, 0.1f);
    add_matrix(p + "out.weight", c, 4 * c, w * 0.5f, true);
    add_vector(p + "out.bias", c, 0.0f, 0.1f);
  }
  std::vector<std::string> tokens = {"<pad>", "<unk>", "<s>"};
  for (std::uint64_t i = 3; i < vocab; ++i) {
    // Index 3 is "a" and 28 is "z"; from 29 on the characters start at U+4E00.
    if (i - 3 < 26) {
      tokens.push_back(std::string(1, static_cast<char>('a' + (i - 3))));
    } else {
      // CJK characters beyond the letters.
      const char32_t cp = 0x4E00 + static_cast<char32_t>(i - 29);
      std::string s;
      // Three-byte UTF-8, enough for code points from U+0800 to U+FFFF. U+4E00 becomes E4 B8 80.
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      tokens.push_back(s);
    }
  }
  // Matters only for a vocabulary below three, where the fixed tokens must be cut to fit.
  tokens.resize(vocab);
  spec.vocab_tokens = tokens;
  spec.metadata["config"] = nlohmann::json{{"vocab", vocab}, {"n_layer", n_layer},
                                           {"n_head", n_head}, {"n_embd", n_embd},
                                           {"context", context}}.dump();
  spec.metadata["vocab"] = nlohmann::json(tokens).dump();
  spec.metadata["attribution"] = "Tovami test model";
  spec.metadata["license"] = "Apache-2.0";
  return spec;
}

// Header and data grow side by side: the data size before and after a tensor is written gives its
// offsets, so the bytes must be appended before the entry is made.
std::string write_model(const ModelSpec& spec, std::size_t header_pad) {
  std::string data;
  std::string header = "{";
  bool first = true;
  auto add = [&](const std::string& key, const std::string& value) {
    if (!first) header += ",";
    first = false;
    header += nlohmann::json(key).dump() + ":" + value;
  };
  if (!spec.metadata.empty()) add("__metadata__", nlohmann::json(spec.metadata).dump());
  for (const auto& [name, t] : spec.tensors) {
    const std::size_t begin = data.size();
    if (t.dtype == "I8") {
      for (auto b : t.bytes) data.push_back(static_cast<char>(b));
    } else if (t.dtype == "F16") {
      for (float f : t.floats) put_le(data, exact_half(f), 2);
    } else {
      for (float f : t.floats) put_le(data, std::bit_cast<std::uint32_t>(f), 4);
    }
    // Appended before the end offset is taken, so these zeros lie inside the tensor's span.
    data.append(t.extra_bytes, '\0');
    add(name, t.raw_entry ? *t.raw_entry : entry(t.dtype, t.shape, begin, data.size()));
    // A raw entry replaces the generated one word for word, and the scales are then left out
    // altogether.
    if (t.dtype == "I8" && !t.raw_entry) {
      const std::size_t sbegin = data.size();
      for (float s : t.scales) put_le(data, std::bit_cast<std::uint32_t>(s), 4);
      add(name + ".scale", entry("F32", {t.scales.size()}, sbegin, data.size()));
    }
  }
  header += "}";
  // The padding is part of the header string, so container counts it in the length.
  header.append(header_pad, ' ');
  return container(header, data);
}

// The length covers the header alone, not its own eight bytes, and the header is not checked to be
// JSON.
std::string container(const std::string& header, const std::string& data) {
  std::string out;
  put_le(out, header.size(), 8);
  return out + header + data;
}

// Replaces an existing file. If opening fails, the stream stays in a failed state, the write does
// nothing and the result is false.
bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace tovami::ranker::testing
