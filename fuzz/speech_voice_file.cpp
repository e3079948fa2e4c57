// Voice files added to a tiny Irodori-TTS or DRAMA-3 model (the first byte picks which).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine_families.h"
#include "fuzz_support.h"
#include "speech/core/speech.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/irodori_fixture.h"

namespace {

speech_model* Load(const std::string& path) {
  speech_model_params* params = nullptr;
  if (speech_model_params_create(&params) != SPEECH_OK) std::abort();
  speech_model_params_set_threads(params, 1);
  speech_model_params_set_warmup(params, 0);
  speech_model* model = nullptr;
  if (speech_model_load(path.c_str(), params, &model) != SPEECH_OK) {
    std::fprintf(stderr, "cannot load the tiny model %s: %s\n", path.c_str(), speech_last_error());
    std::abort();
  }
  speech_model_params_free(params);
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<speech_model*, 2> models = [] {
    tovami::fuzz::InstallFamilies();
    const auto& folder = tovami::fuzz::Folder();
    return std::array<speech_model*, 2>{
        Load(speech::fixtures::irodori_writer({}).write_to(folder, "irodori.gguf")),
        Load(speech::fixtures::drama3_writer({}).write_to(folder, "drama3.gguf"))};
  }();
  if (size == 0) return 0;
  speech_model* model = models[data[0] & 1];
  const std::string path = tovami::fuzz::WriteInput(data + 1, size - 1, "voice.gguf");
  const int32_t status = speech_voice_add(model, "fuzzed", path.c_str());
  if (status == SPEECH_INTERNAL) {
    std::fprintf(stderr, "internal: %s\n", speech_last_error());
    std::abort();
  }
  return 0;
}
