// The desktop bridge's lines from the text service: decoded, and what decodes encodes and
// decodes to the same line.
#include <cstdlib>

#include "desktop/infrastructure/imebridge/protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = tovami::imebridge;
  auto message = b::Decode(tovami::fuzz::Text(data, size));
  if (!message) return 0;
  const std::string line = b::Encode(*message);
  auto again = b::Decode(line);
  if (!again || b::Encode(*again) != line) std::abort();
  return 0;
}
