/*
 * Converts between bytes and padded base64 text. Both directions work on groups of 24 bits, three
 * bytes to four characters, and treat a shorter last group separately. Decoding is strict: a wrong
 * length or a foreign character, line breaks included, throws std::invalid_argument.
 */
#include "speech/server/base64.h"

#include <array>
#include <stdexcept>

namespace speech::server {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet at compile time; -1 marks every other byte, '=' among them.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kTable = make_table();

[[noreturn]] void refuse_character(char c) {
  throw std::invalid_argument(std::string("it holds the character '") + c + "', which base64 does not use");
}

}  // namespace

std::string encode_base64(const uint8_t* bytes, size_t count) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (count - i == 1) {
    // Eight bits fill two characters, the second ending in four zero bits: the byte 0xFF becomes
    // "/w==".
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (count - i == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::vector<uint8_t> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("its length is not a multiple of 4");
  // Padding may only close the last group: "x===" is never valid, "xy==" and "xyz=" are.
  size_t padding = 0;
  // A non-empty text has at least 4 characters here, so looking two from the end is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_end = text.size() - padding;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < data_end; ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes.
    const int8_t v = kTable[static_cast<uint8_t>(text[i])];
    // An '=' before data_end is refused here too, as in "ab=c" or "x===".
    if (v < 0) refuse_character(text[i]);
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      held = 0;
    }
  }
  // Three characters hold 18 bits: two bytes and two filler bits, which the shifts drop. Two
  // characters hold 12, one byte and four filler bits.
  if (held == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  } else if (held == 2) {
    out.push_back(static_cast<uint8_t>(bits >> 4));
  } else if (held == 1) {
    refuse_character('=');  // three "=" in the last group
  }
  return out;
}

}  // namespace speech::server
