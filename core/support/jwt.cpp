/*
 * Cuts out the text between the two dots of a token and returns what the base64url decoder makes
 * of it, errors included.
 */
#include "core/support/jwt.h"

#include <algorithm>

#include "core/support/base64.h"

namespace tovami::support {

Result<std::string> JwtPayload(std::string_view token) {
  if (std::count(token.begin(), token.end(), '.') != 2) {
    return Fail(NewError("a JSON Web Token has three parts joined by dots"));
  }
  // Exactly two dots were counted, so both searches succeed.
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  return Base64URLDecode(token.substr(first + 1, second - first - 1));
}

}  // namespace tovami::support
