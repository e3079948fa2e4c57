// The word segmenter handed to edit learning. The program has no local word segmentation, so
// every request is refused and corrections inside Han text are not learned.
#pragma once

#include "core/domain/edit_extraction.h"

namespace tovami::wordseg {

class Segmenter : public domain::WordSegmenter {
 public:
  support::Result<std::vector<domain::WordSpan>> Words(std::string_view text) const override;
};

}  // namespace tovami::wordseg
