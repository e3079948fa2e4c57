// What the DRAMA-3 benchmarks share: the bytes one row of the text model reads.
#pragma once

#include <cstdint>
#include <string>

#include "speech/core/model_file.h"
#include "speech/tts/drama3/drama3_placement.h"

namespace speech {

// Every weight of the layers but the experts, the chosen share of the experts, and the head.
inline double text_row_bytes(const ModelFile& file, uint32_t chosen, uint32_t experts) {
  const double dense = static_cast<double>(file.tensor_bytes([](const std::string& name) {
    return (name.rfind("blk.", 0) == 0 && !is_expert_tensor(name)) || name == "output" || name == "output_norm";
  }));
  const double expert = static_cast<double>(file.tensor_bytes([](const std::string& name) { return is_expert_tensor(name); }));
  return dense + expert * chosen / experts;
}

}  // namespace speech
