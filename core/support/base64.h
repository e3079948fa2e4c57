// Base64 (RFC 4648): the standard alphabet with "=" padding, and base64url, written without
// padding and read with or without it. Decoding is strict: only the alphabet, "=" only closing
// the last group.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::support {

std::string Base64Encode(std::string_view bytes);
// A length that is not a multiple of 4 or any other character fails ("illegal base64 data…");
// `skip_newlines` drops CR and LF first, as MIME's line breaks.
Result<std::string> Base64Decode(std::string_view text, bool skip_newlines = false);
// Where `text` stops being padded standard Base64, for callers that word their own refusal:
// text.size() when its length is not a multiple of 4, else the index of the first character
// outside the alphabet or a misplaced "="; npos when it is Base64.
std::size_t Base64Fault(std::string_view text);

// The URL and file name alphabet ('-' and '_'), no padding.
std::string Base64URLEncode(std::string_view bytes);
// Unpadded, or padded to a multiple of 4 with one or two "=".
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace tovami::support
