// speech_library_model FOLDER: writes the tiny recognition file the C program loads, a
// Qwen3-ASR model that hears "hello world" in any audio.
#include <cstdio>

#include "speech/testing/qwen3_asr_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: speech_library_model FOLDER\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  speech::fixtures::write_qwen3_asr_model(argv[1], speech::fixtures::qwen3_asr_hello_world(), "hello.gguf");
  return 0;
}
