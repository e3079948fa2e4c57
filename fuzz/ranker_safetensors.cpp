// The keyboard ranker's safetensors reader and model load.
#include "fuzz_support.h"
#include "ranker/model.h"
#include "ranker/tensor_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = tovami::ranker;
  const std::string_view bytes = tovami::fuzz::Text(data, size);
  tovami::fuzz::Reach reach("a loaded sentence model");
  (void)r::read_tensor_file(bytes);
  if (r::load_model(bytes)) reach.Hit();
  return 0;
}
