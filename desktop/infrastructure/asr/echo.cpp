/*
 * Looks for runs of consecutive hot words at either end of a transcript. `HotwordEcho` decodes to
 * code points, strips a leading label and tries every window of two or more terms. `LeadingWindow`
 * and `SuffixSlice` choose where a window may start, and both rely on `ConsumeSlice`, which walks
 * the terms with `MatchTerm` and the gaps between them.
 */
#include "desktop/infrastructure/asr/echo.h"

#include <unicode/uchar.h>

#include <optional>

#include "core/support/text.h"

namespace tovami::asr {
namespace {

using Text = std::u32string_view;

bool IsGap(char32_t c) { return support::IsWhiteSpace(c) || support::IsPunct(c) || support::IsSymbol(c); }

// The first character alone decides, so a mixed term counts by how it begins.
bool CJKTerm(Text term) {
  if (term.empty()) return false;
  const char32_t c = term.front();
  return support::IsHan(c) || support::IsHiragana(c) || support::IsKatakana(c) || support::IsHangul(c);
}

// Folds one code point to one code point, which keeps the positions in text and term in step.
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

// The length of text matched when it begins with the term.
std::optional<std::size_t> MatchTerm(Text text, Text term) {
  // Runs of white space match each other whatever their length: the term "Open AI" matches "open
  // ai" and gives 9, the length in the text and not in the term.
  std::size_t i = 0, j = 0;
  while (j < term.size()) {
    if (i >= text.size()) return std::nullopt;
    if (support::IsWhiteSpace(term[j])) {
      if (!support::IsWhiteSpace(text[i])) return std::nullopt;
      while (j < term.size() && support::IsWhiteSpace(term[j])) ++j;
      while (i < text.size() && support::IsWhiteSpace(text[i])) ++i;
      continue;
    }
    if (Fold(term[j]) != Fold(text[i])) return std::nullopt;
    ++i, ++j;
  }
  return i;
}

// Where the text goes on after the window's terms, when they follow each other from its start.
std::optional<std::size_t> ConsumeSlice(Text text, const std::vector<std::u32string>& window) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < window.size(); ++k) {
    const Text term = window[k];
    if (term.empty()) return std::nullopt;
    if (k > 0) {
      const std::size_t from = pos;
      while (pos < text.size() && IsGap(text[pos])) ++pos;
      // Terms must be separated by a gap unless both are CJK, which is written without spaces.
      if (pos == from && !(CJKTerm(window[k - 1]) && CJKTerm(term))) return std::nullopt;
    }
    const auto matched = MatchTerm(text.substr(pos), term);
    if (!matched) return std::nullopt;
    pos += *matched;
    // A term must also end at a gap or at the end of the text, so "cat" does not match in
    // "category". Two touching CJK terms of two characters each pass, because the next term
    // matches right here, and the result is 4.
    if (pos < text.size() && !IsGap(text[pos])) {
      const bool next_touches = k + 1 < window.size() && CJKTerm(term) && CJKTerm(window[k + 1]) &&
                                MatchTerm(text.substr(pos), window[k + 1]).has_value();
      if (!next_touches) return std::nullopt;
    }
  }
  return pos;
}

bool AllGaps(Text text) {
  for (char32_t c : text) {
    if (!IsGap(c)) return false;
  }
  return true;
}

Text TrimWhite(Text t) {
  while (!t.empty() && support::IsWhiteSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && support::IsWhiteSpace(t.back())) t.remove_suffix(1);
  return t;
}

Text StripBreathLabel(Text t) {
  t = TrimWhite(t);
  constexpr Text kLabel = U"\u6C14\u58F0";
  while (t.substr(0, kLabel.size()) == kLabel) {
    Text rest = t.substr(kLabel.size());
    while (!rest.empty() && support::IsWhiteSpace(rest.front())) rest.remove_prefix(1);
    // Without a colon, ASCII or full-width, the word is part of what was said and stays.
    if (rest.empty() || (rest.front() != U':' && rest.front() != U'\uFF1A')) break;
    t = TrimWhite(rest.substr(1));
  }
  return t;
}

// After leading gaps the transcript begins with the window (the exact and prefix tests).
bool LeadingWindow(Text text, const std::vector<std::u32string>& window) {
  std::size_t start = 0;
  while (start < text.size() && IsGap(text[start])) ++start;
  return ConsumeSlice(text.substr(start), window).has_value();
}

// The transcript ends with the window after some real text.
bool SuffixSlice(Text text, const std::vector<std::u32string>& window) {
  std::size_t first_real = 0;
  while (first_real < text.size() && IsGap(text[first_real])) ++first_real;
  // Starting one past the first real character keeps some speech in front of the window; a
  // transcript that is the window alone is found by `LeadingWindow`.
  for (std::size_t split = first_real + 1; split < text.size(); ++split) {
    const Text part = text.substr(split);
    const auto rest = ConsumeSlice(part, window);
    // Closing punctuation or blanks may follow the last term, but no other text.
    if (rest && AllGaps(part.substr(*rest))) return true;
  }
  return false;
}

}  // namespace

bool HotwordEcho(std::string_view transcript, const std::vector<std::string>& hotwords) {
  if (hotwords.size() < 2) return false;
  const std::u32string decoded = support::DecodeUtf8(transcript);
  const Text text = StripBreathLabel(decoded);
  if (text.empty()) return false;
  std::vector<std::u32string> terms;
  for (const auto& h : hotwords) terms.push_back(support::DecodeUtf8(h));
  // Three terms give the windows 0-1, 0-2 and 1-2; terms that are not neighbours in the list are
  // never joined.
  for (std::size_t start = 0; start + 2 <= terms.size(); ++start) {
    for (std::size_t end = start + 2; end <= terms.size(); ++end) {
      const std::vector<std::u32string> window(terms.begin() + static_cast<std::ptrdiff_t>(start),
                                               terms.begin() + static_cast<std::ptrdiff_t>(end));
      if (LeadingWindow(text, window) || SuffixSlice(text, window)) return true;
    }
  }
  return false;
}

}  // namespace tovami::asr
