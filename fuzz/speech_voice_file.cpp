// Voice files and WAVE references added to a tiny Irodori-TTS or DRAMA-3 model (the first
// byte picks which).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_families.h"
#include "fuzz_support.h"
#include "speech/core/speech.h"
#include "speech/testing/drama3_fixture.h"
#include "speech/testing/irodori_fixture.h"

namespace {

// Gives back a model the caller owns and releases with speech_model_free. The file comes from a
// fixture writer, not from the fuzzer's bytes, so a failed load ends the run instead of counting
// as a refused input.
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
  // Built on the first call only, and ahead of models, whose initialiser loads from these two
  // paths.
  static const std::array<std::string, 2> paths = [] {
    tovami::fuzz::InstallFamilies();
    const auto& folder = tovami::fuzz::Folder();
    return std::array<std::string, 2>{speech::fixtures::irodori_writer({}).write_to(folder, "irodori.gguf"),
                                      speech::fixtures::drama3_writer({}).write_to(folder, "drama3.gguf")};
  }();
  // Both models stay loaded from one input to the next, so an input that adds no voice costs no
  // reload.
  static std::array<speech_model*, 2> models = {Load(paths[0]), Load(paths[1])};
  tovami::fuzz::Reach reach("an added voice");
  if (size == 0) return 0;
  // Only the lowest bit counts: 0x02 picks index 0, Irodori, and 0x03 picks index 1, DRAMA-3. A
  // one-byte input leaves zero bytes for the voice file.
  const int which = data[0] & 1;
  const std::string path = tovami::fuzz::WriteInput(data + 1, size - 1, "voice.gguf");
  const int32_t status = speech_voice_add(models[which], "fuzzed", path.c_str());
  if (status == SPEECH_INTERNAL) {
    std::fprintf(stderr, "internal: %s\n", speech_last_error());
    std::abort();
  }
  if (status == SPEECH_OK) {
    reach.Hit();
    // The name is taken now; a fresh model lets the next input's voice file be read at all.
    speech_model_free(models[which]);
    // Load aborts on failure, so the slot never keeps the freed pointer for a later input.
    models[which] = Load(paths[which]);
  }
  return 0;
}
