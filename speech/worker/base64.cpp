/*
 * Puts the support library's base64 behind the worker's own refusals. Decoding checks the length
 * first, then looks for a bad character, and only then decodes, so the error names the most
 * specific reason.
 */
#include "speech/worker/base64.h"

#include <stdexcept>

#include "core/support/base64.h"

namespace speech::worker {

std::string encode_base64(const uint8_t* bytes, size_t count) {
  return tovami::support::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

std::vector<uint8_t> decode_base64(std::string_view text) {
  // The support library's decoding, refused in this protocol's words.
  if (text.size() % 4 != 0) throw std::invalid_argument("its length is not a multiple of 4");
  if (const size_t at = tovami::support::Base64Fault(text); at != std::string_view::npos) {
    throw std::invalid_argument(std::string("it holds the character '") + text[at] + "', which base64 does not use");
  }
  auto bytes = tovami::support::Base64Decode(text);
  // A last guard, for text that passes both checks and still does not decode.
  if (!bytes) throw std::invalid_argument("it is not base64");
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace speech::worker
