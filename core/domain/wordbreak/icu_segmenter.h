// The word segmenter the program uses: ICU's word break iterator (dictionary-based for Chinese,
// Japanese and Thai). Only word-like segments are words; spaces and punctuation are not.
#pragma once

#include <string_view>
#include <vector>

#include "core/domain/edit_extraction.h"

namespace tovami::domain::wordbreak {

class IcuWordSegmenter : public WordSegmenter {
 public:
  support::Result<std::vector<WordSpan>> Words(std::string_view text) const override;
};

}  // namespace tovami::domain::wordbreak
