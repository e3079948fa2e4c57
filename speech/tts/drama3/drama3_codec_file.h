// The DRAMA-3 codec's keys and tensors, checked as the last step of the model's layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

// Checks the keys under drama3.codec. and appends the codec's tensors to the list.
void drama3_codec_layout(std::vector<TensorSpec>& list, const ModelFile& file);
// A non-empty list of strides of at least 1, no more of them than the file holds tensors.
std::vector<int32_t> read_codec_strides(const ModelFile& file, const std::string& key);

void add_residual_unit_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t width);
void add_convnext_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t width);
void add_codec_transformer_specs(std::vector<TensorSpec>& list, const std::string& prefix, int layers,
                                 int64_t width);
void add_quantizer_specs(std::vector<TensorSpec>& list, const std::string& prefix, int64_t latent,
                         int64_t codebook_dim, int64_t codes);

}  // namespace speech
