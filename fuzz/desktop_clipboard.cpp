// clipboard.bin's snapshot: decoded, then encoded and decoded again to the same text.
#include <cstdlib>

#include "desktop/infrastructure/clipboardhistory/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = tovami::clipboardhistory;
  tovami::fuzz::Reach reach("a decoded snapshot");
  auto clips = c::DecodeSnapshot(tovami::fuzz::Text(data, size));
  if (!clips) return 0;
  reach.Hit();
  const std::string text = c::EncodeSnapshot(*clips);
  auto again = c::DecodeSnapshot(text);
  if (!again || c::EncodeSnapshot(*again) != text) std::abort();
  return 0;
}
