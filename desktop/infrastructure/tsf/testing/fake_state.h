// The state file of the stand-in registration program.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tovami::tsf::testing {

// Runs one verb against the state in `state` (changed in place); the exit code and the output.
int RunVerb(nlohmann::json& state, int argc, char** argv, std::string& output);

}  // namespace tovami::tsf::testing
