// The Qwen3-ASR model file: its keys, the order they are checked in, and its tensors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

// The family's current layout, with the check below as its specs function.
Layout qwen3_asr_file_layout();
// Checks the keys in order and lists every tensor the file must hold.
std::vector<TensorSpec> qwen3_asr_layout(const ModelFile& file);
// The i32 array, each id a token, strictly ascending when `sorted`.
std::vector<int32_t> read_token_ids(const ModelFile& file, const std::string& key, size_t token_count, bool sorted);
// The mel axis after three stride-2 halvings.
int64_t qwen3_asr_halved(int64_t width);

}  // namespace speech
