#include "speech/worker/base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace speech::worker {
namespace {

[[noreturn]] void refuse_character(char c) {
  throw std::invalid_argument(std::string("it holds the character '") + c + "', which base64 does not use");
}

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode_base64(const uint8_t* bytes, size_t count) {
  std::string out((count + 2) / 3 * 4 + 1, '\0');
  size_t written = 0;
  // EVP_EncodeBlock takes an int count: encode in whole groups of a bounded size.
  constexpr size_t kChunk = size_t{3} << 20;
  for (size_t at = 0; at < count; at += kChunk) {
    const size_t n = std::min(kChunk, count - at);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytes + at,
                                                   static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::vector<uint8_t> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("its length is not a multiple of 4");
  // OpenSSL's decoder skips blanks and takes "=" anywhere; this format has neither, so the
  // text is checked first. Padding may only close the last group: "xy==" and "xyz=".
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t data_end = text.size() - padding;
  for (size_t i = 0; i < data_end; ++i) {
    if (!in_alphabet(text[i])) refuse_character(text[i]);
  }
  if (data_end % 4 == 1) refuse_character('=');  // three "=" in the last group
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t written = 0;
  constexpr size_t kChunk = size_t{4} << 20;
  for (size_t at = 0; at < text.size(); at += kChunk) {
    const size_t n = std::min(kChunk, text.size() - at);
    const int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(text.data() + at),
                                    static_cast<int>(n));
    if (got < 0) throw std::invalid_argument("it is not base64");
    written += static_cast<size_t>(got);
  }
  // EVP_DecodeBlock counts the bytes a padded group stands for as zeros.
  out.resize(written - padding);
  return out;
}

}  // namespace speech::worker
