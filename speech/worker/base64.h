// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), for audio in JSON text: the
// support library's, with the worker protocol's refusals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace speech::worker {

std::string encode_base64(const uint8_t* bytes, size_t count);
// Throws std::invalid_argument naming why the text is not base64.
std::vector<uint8_t> decode_base64(std::string_view text);

}  // namespace speech::worker
