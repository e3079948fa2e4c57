/*
 * Splits UTF-8 text into words with ICU and reports each as a half-open range of characters. ICU
 * walks byte offsets, so a running character count is kept beside them. Failures come back as
 * error results, and a call shares no state with another.
 */
#include "core/domain/wordbreak/icu_segmenter.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

#include "core/support/text.h"

namespace tovami::domain::wordbreak {
namespace {

support::Err IcuError(const char* what, UErrorCode status) {
  return support::NewError(std::string("word segmentation failed: ") + what + ": " + u_errorName(status));
}

}  // namespace

support::Result<std::vector<WordSpan>> IcuWordSegmenter::Words(std::string_view text) const {
  if (!support::IsValidUtf8(text)) {
    return support::Fail(support::NewError("word segmentation failed: the text is not valid UTF-8"));
  }
  UErrorCode status = U_ZERO_ERROR;
  // A fresh iterator per call: break iterators are not safe to share between threads.
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return support::Fail(IcuError("no word break iterator", status));
  // Passing null makes ICU allocate the UText, which has to be closed on every path from here on.
  // It reads the caller's bytes in place.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return support::Fail(IcuError("cannot read the text", status));
  it->setText(ut, status);
  if (U_FAILURE(status)) {
    utext_close(ut);
    return support::Fail(IcuError("cannot segment the text", status));
  }
  // Break positions are UTF-8 byte offsets here; words are counted in characters.
  std::vector<WordSpan> words;
  std::int64_t chars = 0;
  std::int32_t prevByte = it->first();
  for (std::int32_t byte = it->next(); byte != icu::BreakIterator::DONE; byte = it->next()) {
    const std::int64_t len = static_cast<std::int64_t>(
        support::CodePointCount(text.substr(static_cast<std::size_t>(prevByte),
                                            static_cast<std::size_t>(byte - prevByte))));
    if (it->getRuleStatus() != UBRK_WORD_NONE) words.push_back({chars, chars + len});
    chars += len;
    prevByte = byte;
  }
  utext_close(ut);
  return words;
}

}  // namespace tovami::domain::wordbreak
