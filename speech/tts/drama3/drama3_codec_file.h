// The codec's share of the drama3 model file: its keys under "drama3.codec." and its tensors
// under "codec.", stored in the F32 and F16 records of drama3_file.h (never quantized).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "speech/core/conventions.h"

namespace speech {

class ModelFile;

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

// Checks the codec's keys and appends the codec's tensors. The last step of the drama3 layout.
void drama3_codec_layout(std::vector<TensorSpec>& list, const ModelFile& file);

// Names of the tensors the codec reads.
bool is_codec_tensor(std::string_view name);

}  // namespace speech
