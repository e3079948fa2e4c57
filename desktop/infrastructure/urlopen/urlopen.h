// The selection menu's addresses open with the user's handler for their scheme, after the
// selection address check.
#pragma once

#include <string>

#include "core/support/error.h"

namespace tovami::urlopen {

support::Err Open(const std::string& address);
// `Open` with another opener program (for tests).
support::Err OpenWith(const std::string& program, const std::string& address);

}  // namespace tovami::urlopen
