// Structured output: a schema (the input's first line) made strict, and the rest of the
// input checked against it.
#include "fuzz_support.h"
#include "telvano/schema.h"
#include "telvano/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = tovami::telvano;
  tovami::fuzz::Reach reach("a value checked against a strict schema");
  const std::string_view input = tovami::fuzz::Text(data, size);
  const size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  auto schema = t::DecodeJson(input.substr(0, cut));
  auto value = t::DecodeJson(input.substr(cut + 1));
  if (!schema) return 0;
  (void)t::StrictSchema(*schema, true);
  (void)t::StrictSchema(*schema, false);
  if (value && !t::ValidateOutput(*schema, *value)) reach.Hit();
  return 0;
}
