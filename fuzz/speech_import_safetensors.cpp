// The import's safetensors reader: a publisher's weights file, header and data, read whole.
#include <vector>

#include "fuzz_support.h"
#include "speech/import/refusal.h"
#include "speech/import/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace im = speech::import;
  const std::string path = tovami::fuzz::WriteInput(data, size, "weights.safetensors");
  tovami::fuzz::Reach reach("a safetensors file read to its last tensor");
  try {
    const auto tensors = im::read_safetensors(path);
    std::vector<float> values;
    for (const auto& [name, tensor] : tensors) {
      values.resize(tensor.elements);
      tensor.read_f32(values);
    }
    reach.Hit();
  } catch (const im::refusal&) {
  }
  return 0;
}
