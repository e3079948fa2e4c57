// The command loop of tovami-ime-serve.
#pragma once

#include <istream>
#include <ostream>
#include <string>

namespace tovami::imebridge::serve {

// Serves until `in` ends; the exit status.
int Run(const std::string& verifier, std::istream& in, std::ostream& out);

}  // namespace tovami::imebridge::serve
