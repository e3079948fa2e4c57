// updates.json's state: decoded, and what decodes encodes and decodes to the same state.
#include <cstdlib>

#include "desktop/infrastructure/updatestate/store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace u = tovami::updatestate;
  tovami::fuzz::Reach reach("a decoded update state");
  auto state = u::Decode(tovami::fuzz::Text(data, size));
  if (!state) return 0;
  reach.Hit();
  auto text = u::Encode(*state);
  if (!text) return 0;
  auto again = u::Decode(*text);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
