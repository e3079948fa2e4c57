/*
 * Scans UTF-8 text by byte offset, with DecodeAt as the base of the character-level helpers. A
 * byte that cannot be decoded is reported as one invalid unit, so the scanning loops move on past
 * malformed input, and it never counts as white space or as a member of a set. The functions keep
 * no state, and the views SplitWhiteSpace returns point into the caller's text.
 */
#include "core/domain/speech_text.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "core/support/text.h"

namespace tovami::domain::internal {

Decoded DecodeAt(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(text.size()), c);
  // The offset U8_NEXT moved is dropped: a malformed sequence counts as one byte, and decoding
  // resumes at the next.
  if (c < 0) return {U'\uFFFD', 1, false};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos, true};
}

Decoded DecodeBefore(std::string_view text, std::size_t pos) {
  // A candidate start counts only if its character ends exactly at `pos`. For 嗯 with `pos` 3, one
  // and two bytes back are continuation bytes and fail, and three back decodes with size 3.
  for (std::size_t back = 1; back <= 4 && back <= pos; ++back) {
    Decoded d = DecodeAt(text, pos - back);
    if (d.valid && d.size == back) return d;
  }
  return {U'\uFFFD', 1, false};
}

bool MatchFoldAt(std::string_view text, std::size_t pos, std::string_view word, std::size_t* end) {
  std::size_t i = pos;
  std::size_t j = 0;
  while (j < word.size()) {
    if (i >= text.size()) return false;
    Decoded a = DecodeAt(text, i);
    Decoded b = DecodeAt(word, j);
    if (!a.valid || support::SimpleLower(a.cp) != support::SimpleLower(b.cp)) return false;
    // The offsets advance separately because two case forms of a letter can differ in UTF-8
    // length.
    i += a.size;
    j += b.size;
  }
  if (end != nullptr) *end = i;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t end = 0;
  // MatchFoldAt accepts a mere prefix, so the match must also reach the end of `a`.
  return MatchFoldAt(a, 0, b, &end) && end == a.size();
}

bool CharIn(std::string_view text, std::size_t pos, std::u32string_view set, std::size_t* size) {
  if (pos >= text.size()) return false;
  Decoded d = DecodeAt(text, pos);
  if (set.find(d.cp) == std::u32string_view::npos || !d.valid) return false;
  if (size != nullptr) *size = d.size;
  return true;
}

std::size_t SkipRun(std::string_view text, std::size_t pos, std::u32string_view set, bool spaces) {
  while (pos < text.size()) {
    Decoded d = DecodeAt(text, pos);
    const bool in = d.valid &&
                    (set.find(d.cp) != std::u32string_view::npos || (spaces && support::IsWhiteSpace(d.cp)));
    if (!in) break;
    pos += d.size;
  }
  return pos;
}

std::size_t SkipSpaces(std::string_view text, std::size_t pos) { return SkipRun(text, pos, U"", true); }

std::size_t TrimLeftPos(std::string_view text, std::size_t begin, std::size_t end) {
  while (begin < end) {
    Decoded d = DecodeAt(text, begin);
    if (!support::IsWhiteSpace(d.cp) || !d.valid) break;
    begin += d.size;
  }
  return begin;
}

std::size_t TrimRightPos(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin) {
    Decoded d = DecodeBefore(text, end);
    if (!support::IsWhiteSpace(d.cp) || !d.valid) break;
    end -= d.size;
  }
  return end;
}

std::vector<std::string_view> SplitWhiteSpace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < text.size()) {
    i = SkipSpaces(text, i);
    if (i >= text.size()) break;
    std::size_t start = i;
    while (i < text.size()) {
      Decoded d = DecodeAt(text, i);
      if (d.valid && support::IsWhiteSpace(d.cp)) break;
      i += d.size;
    }
    parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t CountOf(std::string_view text, std::string_view word) {
  // An empty word would be found at the same offset forever. With "aa" in "aaa" the count is 1.
  if (word.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t i = text.find(word); i != std::string_view::npos; i = text.find(word, i + word.size())) ++n;
  return n;
}

}  // namespace tovami::domain::internal
