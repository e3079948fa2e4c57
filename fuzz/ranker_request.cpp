// The keyboard ranker's request lines.
#include "fuzz_support.h"
#include "ranker/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = tovami::ranker;
  auto request = r::read_request(tovami::fuzz::Text(data, size));
  if (request) (void)r::validate_request(*request);
  return 0;
}
