// Web pages open in the user's default browser; only http and https addresses with a host and
// no user part are handed on.
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::browser {

support::Err Validate(const std::string& address);
// Checks, then starts the opener without waiting for it.
support::Err Open(const std::string& address);
// `Open` with another opener program (for tests).
support::Err OpenWith(const std::string& program, const std::string& address);

}  // namespace tovami::browser
