/*
 * Encodes text byte by byte, so a multi-byte character gives one %XX per byte. A '%' is encoded as
 * well, which turns an already encoded %20 into %2520.
 */
#include "core/support/url_escape.h"

namespace tovami::support {

std::string PercentEncode(std::string_view text, PercentForm form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays a valid index into kHex.
  for (const unsigned char c : text) {
    // ASCII by value: the locale's classes would keep other bytes in some locales.
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (form == PercentForm::kPath && c == '/')) {
      out += static_cast<char>(c);
    } else if (form == PercentForm::kForm && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tovami::support
