// The codec's share of the drama3 model file: its keys under "drama3.codec.", its tensors
// under "codec.", and the two storage records those tensors use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/core/conventions.h"

namespace speech {

class ModelFile;

// F32 whatever the file's weight type (norms, biases, scales, codebooks).
const Storage& drama3_f32_storage();
// F32 in an F32 file, F16 in any other: the codec is never quantized below half precision.
const Storage& drama3_f16_storage();

// A non-empty INT32 array of strides of 1 or more, no longer than the file's tensor count.
std::vector<int32_t> read_codec_strides(const ModelFile& file, const std::string& key);

// The repeating groups of codec tensors, appended under a prefix at a width.
void add_residual_unit_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t width);
void add_convnext_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t width);
void add_codec_transformer_specs(std::vector<TensorSpec>& list, std::string_view prefix, int layers,
                                 int64_t width);
// `prefix` ends with a dot.
void add_quantizer_specs(std::vector<TensorSpec>& list, std::string_view prefix, int64_t latent_dim,
                         int64_t codebook_dim, int64_t codes);

// Checks the codec's keys (and that they fit the audio decoder's codebooks) and appends the
// codec's tensors. The last step of the drama3 layout.
void drama3_codec_layout(std::vector<TensorSpec>& list, const ModelFile& file);

// Names of the tensors the codec reads.
bool is_codec_tensor(std::string_view name);

}  // namespace speech
