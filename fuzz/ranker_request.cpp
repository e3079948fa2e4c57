// The keyboard ranker's request lines.
#include "fuzz_support.h"
#include "ranker/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = tovami::ranker;
  tovami::fuzz::Reach reach("a request within its bounds");
  auto request = r::read_request(tovami::fuzz::Text(data, size));
  if (request && r::validate_request(*request)) reach.Hit();
  return 0;
}
