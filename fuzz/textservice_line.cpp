// The text service's strict JSON reader, over the lines and files it reads.
#include <string>

#include "fuzz_support.h"
#include "textservice/service/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace s = tovami::textservice;
  const std::string input(tovami::fuzz::Text(data, size));
  s::Json value;
  s::JsonReader reader(input);
  (void)reader.read(value);
  (void)s::wide(input);
  return 0;
}
