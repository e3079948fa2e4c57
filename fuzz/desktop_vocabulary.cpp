// The vocabulary store's entries: decoded, and what decodes encodes to itself again.
#include <cstdlib>

#include "desktop/infrastructure/vocabulary/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace v = tovami::vocabulary;
  tovami::fuzz::Reach reach("decoded vocabulary entries");
  auto entries = v::DecodeEntries(tovami::fuzz::Text(data, size));
  if (!entries) return 0;
  reach.Hit();
  const std::string text = v::EncodeEntries(*entries);
  auto again = v::DecodeEntries(text);
  if (!again || *again != *entries) std::abort();
  v::Memory(*entries);
  return 0;
}
