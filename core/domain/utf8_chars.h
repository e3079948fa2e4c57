// Internal to the domain package: stepping through UTF-8 text one character at a time, with
// each byte that does not start a valid sequence taken as one character of its own. For rules
// that need each character's byte offset and validity (to cut, or to keep bad bytes as they
// are); lengths, prefixes and decoding come from core/support/text.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovami::domain::internal {

struct Utf8Char {
  char32_t cp;       // U+FFFD for an invalid byte
  std::size_t pos;   // byte offset
  std::size_t size;  // byte length (1 for an invalid byte)
  bool valid;
};

std::vector<Utf8Char> Utf8Chars(std::string_view text);

// Characters outside the Basic Multilingual Plane take two UTF-16 units; every other
// character, and every invalid byte, one.
inline std::size_t Utf16Units(const Utf8Char& c) { return c.valid && c.cp >= 0x10000 ? 2 : 1; }

// The parts of `text` between single ASCII spaces, empty parts included ("a  b" gives three).
std::vector<std::string_view> SplitSpaces(std::string_view text);

}  // namespace tovami::domain::internal
