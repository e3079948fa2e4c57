#include "desktop/infrastructure/wordseg/segmenter.h"

namespace tovami::wordseg {

support::Result<std::vector<domain::WordSpan>> Segmenter::Words(std::string_view) const {
  return support::Fail(support::NewError("local word segmentation is unsupported on this platform"));
}

}  // namespace tovami::wordseg
