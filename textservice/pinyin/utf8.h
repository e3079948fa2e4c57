// Strict UTF-8 reading for the keyboard runtime and the pinyin layer, which may use nothing but
// librime and these headers.
#pragma once

#include <cstddef>
#include <vector>

namespace tovami::keyboard_utf8 {

// Reads the code point at `at` and moves `at` past it. False, with `at` unchanged, on anything
// ill-formed: a stray continuation byte, a sequence cut off by the end, an overlong form, a
// surrogate, or a value past U+10FFFF.
inline bool Next(const char* text, std::size_t n, std::size_t& at, char32_t& out) {
  if (at >= n) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const unsigned char b = s[at];
  std::size_t more;
  char32_t c, min;
  if (b < 0x80) {
    more = 0, c = b, min = 0;
  } else if (b >= 0xC2 && b <= 0xDF) {
    more = 1, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    more = 2, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    more = 3, c = b & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (more >= n - at) return false;
  for (std::size_t k = 1; k <= more; ++k) {
    const unsigned char t = s[at + k];
    if ((t & 0xC0) != 0x80) return false;
    c = (c << 6) | (t & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  out = c;
  at += more + 1;
  return true;
}

// The code points of the whole text, appended to `out`; false on anything ill-formed.
inline bool Decode(const char* text, std::size_t n, std::vector<char32_t>& out) {
  for (std::size_t at = 0; at < n;) {
    char32_t c;
    if (!Next(text, n, at, c)) return false;
    out.push_back(c);
  }
  return true;
}

}  // namespace tovami::keyboard_utf8
