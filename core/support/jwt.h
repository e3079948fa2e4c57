// The payload of a JSON Web Token in its compact form (header.payload.signature), read without
// checking the signature: for tokens that came from their issuer over a checked channel.
#pragma once

#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::support {

// The bytes of the middle part, base64url with or without padding; the caller parses them as
// the JSON it takes. Fails unless there are exactly three parts.
Result<std::string> JwtPayload(std::string_view token);

}  // namespace tovami::support
