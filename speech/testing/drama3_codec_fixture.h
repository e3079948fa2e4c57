// The codec share of a tiny drama3 model file: the real "drama3.codec." keys and "codec."
// tensor names and shapes with seeded random weights (by default three codebooks, hop 4).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/testing/gguf_writer.h"

namespace speech::fixtures {

struct Drama3CodecFixture {
  // general.file_type of the file: 0 keeps every tensor F32, any other stores the codec's
  // matrices as F16.
  uint32_t file_type = 0;
  uint32_t seed = 7;
  uint32_t sample_rate = 16000;
  uint32_t encoder_dim = 4;
  uint32_t latent_dim = 8;
  uint32_t decoder_dim = 8;
  std::vector<int32_t> encoder_rates = {2};
  std::vector<int32_t> decoder_rates = {2};
  std::vector<int32_t> downsample_factors = {2};
  uint32_t hop_length = 4;
  uint32_t codebook_dim = 4;
  uint32_t codebook_size = 16;
  uint32_t semantic_codebook_size = 16;
  uint32_t residual_codebooks = 2;
  std::string sha256 = "5d41402abc4b2a76b9719d911017c592ae8fe1a3b4e3f7d2c1e0f9a8b7c6d5e4";
  uint32_t encoder_layers = 1;
  uint32_t encoder_heads = 2;
  uint32_t encoder_head_dim = 4;
  uint32_t encoder_window = 4;
  float encoder_rope_base = 10000.0f;
  float encoder_norm_eps = 1e-5f;
  uint32_t quantizer_layers = 2;
  uint32_t quantizer_heads = 2;
  uint32_t quantizer_head_dim = 4;
  uint32_t quantizer_window = 3;
  float quantizer_rope_base = 10000.0f;
  float quantizer_norm_eps = 1e-5f;
};

// Adds the "drama3.codec." keys and the "codec." tensors, in the order the layout lists them.
void add_drama3_codec(GgufWriter& writer, const Drama3CodecFixture& fixture);

// A drama3 file that holds the codec alone, with the general and speech keys.
GgufWriter drama3_codec_writer(const Drama3CodecFixture& fixture);

}  // namespace speech::fixtures
