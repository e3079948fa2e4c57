// tovami-ime-fake <verb> [args...]: the registration program's verbs over a state file.
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "desktop/infrastructure/tsf/testing/fake_state.h"

int main(int argc, char** argv) {
  const char* path = std::getenv("TOVAMI_IME_STATE");
  if (path == nullptr) return 3;
  nlohmann::json state;
  {
    std::ifstream in(path);
    // With exceptions off, a missing or malformed file gives a discarded value and exit code 4.
    state = nlohmann::json::parse(in, nullptr, false);
  }
  if (state.is_discarded()) return 4;
  std::string output;
  const int code = tovami::tsf::testing::RunVerb(state, argc, argv, output);
  // Written whatever the verb returned, so the log also keeps calls that failed.
  std::ofstream(path) << state.dump();
  std::cout << output;
  return code;
}
