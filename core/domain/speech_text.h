// Internal to the domain package: byte-offset helpers for the rules that scan UTF-8 text and
// report byte spans (speech cleanup, spoken repairs, spelling hypotheses).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovami::domain::internal {

struct Decoded {
  char32_t cp;       // U+FFFD for a byte that starts no valid sequence
  std::size_t size;  // bytes taken (1 for such a byte)
  bool valid = true;
};

// The character starting at `pos` (pos < text.size()).
Decoded DecodeAt(std::string_view text, std::size_t pos);
// The character ending just before `pos` (pos > 0), and its size.
Decoded DecodeBefore(std::string_view text, std::size_t pos);

// Whether `text` holds `word` at `pos`, letters compared by their simple lower case; on a match
// `*end` is the byte after it in `text`.
bool MatchFoldAt(std::string_view text, std::size_t pos, std::string_view word, std::size_t* end);
bool EqualFold(std::string_view a, std::string_view b);

// Whether the character at `pos` is one of `set` (a UTF-8 list of characters); `*size` its size.
bool CharIn(std::string_view text, std::size_t pos, std::u32string_view set, std::size_t* size);
// The end of the run of characters of `set` (or White_Space, with `spaces`) from `pos`.
std::size_t SkipRun(std::string_view text, std::size_t pos, std::u32string_view set,
                    bool spaces = false);
std::size_t SkipSpaces(std::string_view text, std::size_t pos);

// White_Space removed at the ends; offsets kept.
std::size_t TrimLeftPos(std::string_view text, std::size_t begin, std::size_t end);
std::size_t TrimRightPos(std::string_view text, std::size_t begin, std::size_t end);

// Parts of the text between White_Space runs.
std::vector<std::string_view> SplitWhiteSpace(std::string_view text);

inline bool IsAsciiLetterByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigitByte(char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiWordByte(char c) { return IsAsciiLetterByte(c) || IsAsciiDigitByte(c) || c == '_'; }
std::string AsciiLower(std::string_view text);

// Counts non-overlapping occurrences.
std::size_t CountOf(std::string_view text, std::string_view word);

}  // namespace tovami::domain::internal
