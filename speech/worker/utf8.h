// The few code-point operations the front ends share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/core/text.h"

namespace speech::worker {

// Decoding and encoding are the engine's own (speech/core/text.h).
bool is_space_code_point(uint32_t c);
// Han, kana, CJK punctuation and the full-width forms, between which no space is written.
bool is_cjk(uint32_t c);
// The first or the last code point of a text, when it decodes to exactly one.
std::optional<uint32_t> edge_code_point(std::string_view text, bool last);

}  // namespace speech::worker
