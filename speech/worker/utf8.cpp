/*
 * Classifies code points as spaces or CJK and reads the character at either end of a text, which
 * together decide where a text is cut or joined with a space.
 */
#include "speech/worker/utf8.h"

namespace speech::worker {

bool is_space_code_point(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_cjk(uint32_t c) {
  return (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x1AFF0 && c <= 0x1B16F) || (c >= 0x20000 && c <= 0x323AF);
}

std::optional<uint32_t> edge_code_point(std::string_view text, bool last) {
  if (text.empty()) return std::nullopt;
  std::string_view piece;
  if (last) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    piece = text.substr(start);
  } else {
    const uint8_t b = static_cast<uint8_t>(text[0]);
    // The lead byte gives the length. A sequence cut short or malformed is left for the decoding
    // below to reject, which gives no value.
    const size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    piece = text.substr(0, len);
  }
  const auto cps = decode_utf8(piece);
  if (!cps || cps->size() != 1) return std::nullopt;
  return (*cps)[0];
}

}  // namespace speech::worker
