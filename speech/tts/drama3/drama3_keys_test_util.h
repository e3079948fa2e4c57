// Keys-only DRAMA-3 files for the prompt and sampler tests: a byte-level tokenizer whose ids
// 0..255 are the bytes, the prompt pieces as added tokens, three codebooks of eight codes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speech/core/bpe_tokenizer.h"
#include "speech/core/model_file.h"
#include "speech/core/model_keys.h"
#include "speech/testing/gguf_writer.h"

namespace speech::drama3_test {

// Lies between the last piece id, 264, and the semantic ids, so the end token is neither a byte, a
// piece nor a code.
inline constexpr int32_t kEnd = 299;
inline constexpr int32_t kSemanticStart = 300;
inline constexpr int32_t kCodebooks = 3;
// With eight codes the semantic ids run from 300 to 307, which keys_writer gives as the semantic
// end id.
inline constexpr int32_t kVocab = 8;

// Position decides a piece's id and text: "system" is 256, "end" 262, "assistant" 264. Inserting a
// name shifts the ids after it, and the literals of the reserved list in keys_writer must then
// follow.
inline const std::vector<std::string>& piece_names() {
  static const std::vector<std::string> names = {"system", "instruction", "reference_instruction", "reference_open",
                                                 "reference_text", "reference_speech", "end", "user", "assistant"};
  return names;
}

// The id of piece i is 256 + i; its text "<|p" + i + "|>".
inline std::string piece_text(size_t i) { return "<|p" + std::to_string(i) + "|>"; }
// A name that is not in the list gives -1, which is no token's id.
inline int32_t piece_id(const std::string& name) {
  const auto& names = piece_names();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return 256 + static_cast<int32_t>(i);
  }
  return -1;
}

// Comes back by value and unwritten, so a test can set further keys before open_keys writes the
// file.
inline fixtures::GgufWriter keys_writer(int max_prompt_rows = 1000, int speakers = 2) {
  fixtures::GgufWriter w;
  w.set(key::architecture, "drama3").set(key::layout, uint32_t{1});
  // Has no tokens or merges of its own; it serves to spell each byte as the vocabulary does, so
  // that token b stands for byte b.
  const BpeTokenizer bytes(std::vector<std::string>{}, {}, PretokenizerKind::letters);
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(bytes.byte_symbol(static_cast<uint8_t>(b)));
  std::vector<int32_t> added;
  for (size_t i = 0; i < piece_names().size(); ++i) {
    // Read before the piece is appended, while tokens.size() is still its index: 256 for the
    // first, 264 for the ninth.
    added.push_back(static_cast<int32_t>(tokens.size()));
    tokens.push_back(piece_text(i));
  }
  w.set_array("drama3.tokenizer.tokens", tokens);
  w.set_array("drama3.tokenizer.merges", std::vector<std::string>{});
  w.set_array("drama3.tokenizer.added_ids", added);
  w.set("drama3.tokenizer.pre_tokenizer",
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)");
  for (size_t i = 0; i < piece_names().size(); ++i) w.set("drama3.prompt." + piece_names()[i], piece_text(i));
  // The first two are the texts of "system" and "end"; the third has no entry among the tokens.
  w.set_array("drama3.prompt.reserved", std::vector<std::string>{"<|p0|>", "<|p6|>", "<|speech|>"});
  w.set("drama3.audio_decoder.num_codebooks", uint32_t{kCodebooks});
  w.set("drama3.audio_decoder.vocab_size", uint32_t{kVocab});
  w.set("drama3.generation.speakers", static_cast<uint32_t>(speakers));
  w.set("drama3.semantic_start_token_id", uint32_t{kSemanticStart});
  w.set("drama3.semantic_end_token_id", uint32_t{kSemanticStart + kVocab - 1});
  w.set("drama3.eos_token_id", uint32_t{kEnd});
  w.set("drama3.generation.max_prompt_rows", static_cast<uint32_t>(max_prompt_rows));
  // The end token is entry 0 and code c is entry c + 1, so eight codes make nine entries and code
  // 7 is entry 8 with id 307.
  std::vector<int32_t> out{kEnd};
  for (int32_t i = 0; i < kVocab; ++i) out.push_back(kSemanticStart + i);
  w.set_array("drama3.output.token_ids", out);
  w.set("drama3.sampling.temperature", 0.8f).set("drama3.sampling.top_k", uint32_t{5}).set("drama3.sampling.top_p", 0.9f);
  w.set("drama3.repeat.temperature", 1.0f).set("drama3.repeat.top_k", uint32_t{0}).set("drama3.repeat.top_p", 1.0f);
  w.set("drama3.repeat.window", uint32_t{3});
  // get_count needs a tensor to count against.
  for (int i = 0; i < 8; ++i) w.add_f32("filler." + std::to_string(i), {4}, {0, 0, 0, 0});
  return w;
}

// Expects the eight filler tensors that keys_writer adds; their names, count and shape must agree
// in both places.
inline Layout keys_layout() {
  Layout layout;
  layout.architecture = "drama3";
  layout.number = 1;
  layout.advice = "convert it again";
  layout.specs = [](const ModelFile&) {
    // Static because the specs hold the address of f32 and are used after this call returns.
    static const Storage f32 = storage_releases_f32();
    std::vector<TensorSpec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back({"filler." + std::to_string(i), to_ggml_shape({4}), &f32});
    return specs;
  };
  return layout;
}

inline std::shared_ptr<ModelFile> open_keys(const fixtures::TempDir& dir, const fixtures::GgufWriter& w,
                                            const std::string& name = "keys.gguf") {
  return ModelFile::open(w.write_to(dir.path(), name), keys_layout());
}

}  // namespace speech::drama3_test

#include <fstream>

namespace speech::drama3_test {

// A mono 16-bit PCM WAVE file.
inline void write_wave(const std::string& path, const std::vector<float>& samples, uint32_t rate) {
  // The lambdas write integers as they lie in memory, which gives the little-endian fields of WAVE
  // on a little-endian host.
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // Counts the bytes after this field: 4 for WAVE, 24 for the fmt chunk, 8 for the data header,
  // then the samples. Forty samples give 36 + 80 = 116.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format 1 is PCM; the 1 after it is the channel count.
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    // Clamped first, since converting a float beyond the range of int16_t is undefined. 1.5
    // becomes 32767, -1 becomes -32767, and 0.1 is cut from 3276.7 to 3276.
    const float c = s < -1 ? -1 : s > 1 ? 1 : s;
    u16(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0f)));
  }
}

}  // namespace speech::drama3_test
