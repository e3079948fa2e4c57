/*
 * Converts between UTF-16 and UTF-8 by decoding one code point at a time and encoding it in the
 * other form; bad UTF-8 makes the whole result empty.
 */
#include "platform/tsf/tsf_text.h"

#include "platform/utf/utf8_append.h"

namespace tovami::platform::tsf {

std::string Utf8Of(std::u16string_view text, bool exact) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The ++i also consumes the low half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (exact) return {};
      c = 0xFFFD;
    }
    platform::AppendUtf8CodePoint(out, c);
  }
  return out;
}

std::u16string Utf16Of(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    char32_t c;
    int more;
    // C0 and C1 could start only overlong forms, so they match no branch and reject the text.
    if (b < 0x80) {
      c = b;
      more = 0;
    } else if (b >= 0xC2 && b <= 0xDF) {
      c = b & 0x1F;
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      c = b & 0x0F;
      more = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      c = b & 0x07;
      more = 3;
    } else {
      return {};
    }
    // Must precede the reads below: a three-byte form at i needs i + 2 < n.
    if (more > 0 && i + static_cast<std::size_t>(more) >= n) return {};
    for (int k = 1; k <= more; ++k) {
      const unsigned char t = p[i + static_cast<std::size_t>(k)];
      if ((t & 0xC0) != 0x80) return {};
      c = (c << 6) | (t & 0x3F);
    }
    // E0 80 80 passes the byte checks but decodes to 0, so the overlong test has to look at the
    // finished value.
    if ((more == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (more == 3 && (c < 0x10000 || c > 0x10FFFF)))
      return {};
    i += static_cast<std::size_t>(more) + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace tovami::platform::tsf
