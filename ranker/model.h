// The loaded sentence model: configuration, character table and weights, checked at load.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ranker/tensor_file.h"

namespace tovami::ranker {

struct Config {
  std::uint64_t vocab = 0;
  std::uint64_t n_layer = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t context = 0;
};

struct Block {
  std::vector<float> ln1_weight, ln1_bias;
  Weights qkv;
  std::vector<float> qkv_bias;
  Weights proj;
  std::vector<float> proj_bias;
  std::vector<float> ln2_weight, ln2_bias;
  Weights fc;
  std::vector<float> fc_bias;
  Weights out;
  std::vector<float> out_bias;
};

struct SentenceModel {
  Config config;
  std::unordered_map<char32_t, std::uint32_t> chars;
  Weights tok;
  std::vector<float> pos;
  std::vector<Block> blocks;
  std::vector<float> ln_f_weight, ln_f_bias;
  std::string attribution;
  std::string license;
};

// Builds a model from the whole content of one model file.
ModelResult<std::shared_ptr<const SentenceModel>> load_model(std::string_view bytes);

}  // namespace tovami::ranker
