// Starting a program that opens an address, without waiting for it.
#pragma once

#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::platform {

// Starts `program` (a full path) with `args`; returns once it started. The child is reaped by
// a background thread, so no zombie is left behind.
support::Err StartDetached(const std::string& program, const std::vector<std::string>& args);

// The program that opens addresses with the user's handlers.
inline constexpr const char* kOpenProgram = "/usr/bin/xdg-open";

}  // namespace tovami::platform
