// The DRAMA-3 model file: its keys in the order they are checked, and its tensors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

// The family's layout (1): architecture "drama3", with drama3_layout as its tensor list.
Layout drama3_file_layout();
// Checks every key and returns the tensors the file must hold, the codec's last.
std::vector<TensorSpec> drama3_layout(const ModelFile& file);

// F32 in every file (norms, gates, small vectors).
const Storage& drama3_f32_storage();
// Follows the file's weight type (matrices of the text model and audio decoder).
const Storage& drama3_weight_storage();
// F32 in an F32 file, F16 in every other (the codec's matrices).
const Storage& drama3_f16_storage();

// Every id at least 0, below the number of texts and naming a non-empty text.
bool all_tokens_valid(std::span<const int32_t> ids, const std::vector<std::string>& texts);

}  // namespace speech
