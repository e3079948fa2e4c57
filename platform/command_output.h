// Runs a helper program and collects what it prints: the stand-in for starting a hidden
// child process with its standard output as a pipe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/support/context.h"
#include "core/support/error.h"

namespace tovami::platform {

// The program found in the absolute entries of PATH (relative entries are skipped, so the
// current folder never supplies it); a name with a slash is taken as it is. "" when not found.
std::string FindInPath(const std::string& name);

// Runs `program` with `args`, standard input and error closed to /dev/null, and returns its
// standard output (at most `cap` bytes). Fails when it cannot start, exits other than 0, is
// killed, or is still running after `limit` or when `ctx` ends (it is then killed).
support::Result<std::string> CommandOutput(const support::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                           std::size_t cap = 1 << 16);

}  // namespace tovami::platform
