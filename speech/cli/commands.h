// The subcommands of the `speech` program that exist so far.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace speech::cli {

// Runs one command line (without the program name); returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace speech::cli
