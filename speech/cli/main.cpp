#include <exception>
#include <iostream>

#include "speech/asr/qwen3_asr_engine.h"
#include "speech/asr/silero_vad_engine.h"
#include "speech/cli/commands.h"

int main(int argc, char** argv) {
  try {
    speech::install_qwen3_asr_family();
    speech::install_silero_vad_family();
    return speech::cli::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "speech: " << e.what() << "\n";
    return 1;
  }
}
