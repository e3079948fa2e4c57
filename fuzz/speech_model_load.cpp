// Model loading through the engine's function interface, as a program that links it does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_families.h"
#include "fuzz_support.h"
#include "speech/core/speech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (tovami::fuzz::InstallFamilies(), true);
  (void)installed;
  tovami::fuzz::Reach reach("a loaded model");
  const std::string path = tovami::fuzz::WriteInput(data, size, "model.gguf");
  speech_model_params* params = nullptr;
  if (speech_model_params_create(&params) != SPEECH_OK) std::abort();
  speech_model_params_set_threads(params, 1);
  speech_model_params_set_warmup(params, 0);
  speech_model* model = nullptr;
  const int32_t status = speech_model_load(path.c_str(), params, &model);
  speech_model_params_free(params);
  // A file is refused for what it is; an internal fault is a finding.
  if (status == SPEECH_INTERNAL) {
    std::fprintf(stderr, "internal: %s\n", speech_last_error());
    std::abort();
  }
  if (status == SPEECH_OK) reach.Hit();
  speech_model_free(model);
  return 0;
}
