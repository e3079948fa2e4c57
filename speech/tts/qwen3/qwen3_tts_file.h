// The Qwen3-TTS model file: its keys in the order they are checked, and its tensors.
#pragma once

#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

// The family's layout (1), with the check below as its tensor list.
Layout qwen3_tts_file_layout();
std::vector<TensorSpec> qwen3_tts_tensors(const ModelFile& file);
// Requires do_sample, temperature, top_k, top_p and repetition_penalty under the prefix.
void require_sampling_keys(const ModelFile& file, const std::string& prefix);
// The key's strides: each at least 1, no more than the file's tensors.
std::vector<int32_t> read_stage_strides(const ModelFile& file, const std::string& key);

}  // namespace speech
