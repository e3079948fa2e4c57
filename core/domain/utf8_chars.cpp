/*
 * Walks UTF-8 text byte by byte or character by character, recording positions so callers can cut
 * the text they passed in.
 */
#include "core/domain/utf8_chars.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace tovami::domain::internal {

std::vector<Utf8Char> Utf8Chars(std::string_view text) {
  std::vector<Utf8Char> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      out.push_back({U'\uFFFD', static_cast<std::size_t>(start), 1, false});
      // Goes back to just after the first bad byte, since U8_NEXT may have passed several; the
      // rest are then tried afresh.
      i = start + 1;
    } else {
      out.push_back({static_cast<char32_t>(c), static_cast<std::size_t>(start),
                     static_cast<std::size_t>(i - start), true});
    }
  }
  return out;
}

std::vector<std::string_view> SplitSpaces(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end to emit the last part, so empty text gives one empty part.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace tovami::domain::internal
