// Writes safetensors sentence-model files for tests: F32, F16 and I8 tensors, metadata, and
// hand-made entries for broken files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovami::ranker::testing {

struct TensorData {
  std::string dtype = "F32";              // "F32", "F16", "I8", or anything for broken files
  std::vector<std::uint64_t> shape;
  std::vector<float> floats;              // F32 and F16 elements
  std::vector<std::int8_t> bytes;         // I8 elements
  std::vector<float> scales;              // I8: written as the ".scale" companion
  std::optional<std::string> raw_entry;   // replaces the generated JSON entry when set
  std::size_t extra_bytes = 0;            // zero bytes after the elements, inside the span
};

struct ModelSpec {
  std::uint64_t vocab = 8, n_layer = 1, n_head = 2, n_embd = 8, context = 16;
  std::vector<std::string> vocab_tokens;  // empty: "<pad>", "<unk>", "<s>", then letters
  std::map<std::string, TensorData> tensors;
  std::map<std::string, std::string> metadata;  // config, vocab, attribution, license
};

enum class Storage { F32, F16, I8 };

// A model with random weights: F16 stores values exact in half precision; I8 stores the four
// block matrices and the token table as bytes with row scales.
ModelSpec random_model(std::uint64_t vocab, std::uint64_t n_layer, std::uint64_t n_head,
                      std::uint64_t n_embd, std::uint64_t context, Storage storage,
                      std::uint32_t seed);

// The file bytes. `header_pad` spaces follow the header JSON.
std::string write_model(const ModelSpec& spec, std::size_t header_pad = 0);

// A container with the given header text and data region.
std::string container(const std::string& header, const std::string& data);

// Writes bytes to a file; returns false on error.
bool write_file(const std::string& path, const std::string& bytes);

// The binary16 bits of a float that half precision holds exactly.
std::uint16_t exact_half(float value);

}  // namespace tovami::ranker::testing
