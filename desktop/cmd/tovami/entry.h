// The program's entry: the notification-registration step, `--print-center-profile`, the
// environment, then the shell's `New` and `Run`.
#pragma once

#include <string>
#include <vector>

namespace tovami::bootstrap {
struct Sources;
}

namespace tovami::cmd {

// Handles the arguments; returns the exit status, writing to `out` and `err`.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);
// The same over other sources than the embedded ones (the test host's).
int Run(const std::vector<std::string>& args, std::string& out, std::string& err, bootstrap::Sources sources);

// The local date and time in front of a fatal line ("2006/01/02 15:04:05 ").
std::string Stamp();

}  // namespace tovami::cmd
