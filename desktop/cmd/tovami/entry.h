// The program's entry: the notification-registration step, `--print-center-profile`, the
// environment, then the shell's `New` and `Run`.
#pragma once

#include <string>
#include <vector>

namespace tovami::cmd {

// Handles the arguments; returns the exit status, writing to `out` and `err`.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

// The local date and time in front of a fatal line ("2006/01/02 15:04:05 ").
std::string Stamp();

}  // namespace tovami::cmd
