// The FastConformer model file: its keys, the order they are checked in, its tensors, and the
// reading of files of the older layout 1.
#pragma once

#include <cstdint>
#include <vector>

#include "speech/core/conventions.h"
#include "speech/core/model_file.h"

namespace speech {

// The family's current layout (2), with the check below and the layout-1 upgrade.
Layout fastconformer_file_layout();
// Checks the keys in order and lists every tensor the file must hold.
std::vector<TensorSpec> fastconformer_layout(const ModelFile& file);
// Accepts a layout-1 file after giving it the keys layout 2 added, or refuses it.
void upgrade_fastconformer_layout_1(ModelFile& file);
// True when no value is below 0 (and for an empty list).
bool all_non_negative(const std::vector<int32_t>& values);
// The mel axis after `stages` stride-2 halvings.
int64_t fastconformer_halved(int64_t width, int stages);

}  // namespace speech
