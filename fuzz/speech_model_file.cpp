// The model-file reader of every family: keys, layouts and tensor checks, then the family's
// description of the file; and the header walk over the bytes in memory, as speech quantize runs it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine_families.h"
#include "fuzz_support.h"
#include "speech/core/api_error.h"
#include "speech/core/engine.h"
#include "speech/core/gguf_bytes.h"
#include "speech/core/model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool installed = (tovami::fuzz::InstallFamilies(), true);
  (void)installed;
  tovami::fuzz::Reach reach("a family's description of the file");
  (void)speech::gguf_bytes::walk_header(std::span<const uint8_t>(data, size));
  const std::string path = tovami::fuzz::WriteInput(data, size, "model.gguf");
  for (const speech::FamilyRow& row : speech::family_table()) {
    try {
      std::shared_ptr<speech::ModelFile> file = speech::ModelFile::open(path, row.layout);
      row.describe(file);
      reach.Hit();
    } catch (const speech::Error&) {
    } catch (const speech::ApiError&) {
    }
  }
  return 0;
}
