// The program's entry: command-line options that answer without building the application.
#pragma once

#include <string>
#include <vector>

namespace tovami::cmd {

// Handles the arguments; returns the exit status, writing to `out` and `err`.
int Run(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace tovami::cmd
