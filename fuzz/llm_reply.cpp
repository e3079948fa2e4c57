// Whole provider replies in each of the four formats (the first byte picks the format and
// the dialect).
#include <cstdlib>

#include "fuzz_support.h"
#include "telvano/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = tovami::telvano;
  tovami::fuzz::Reach reach("a parsed reply");
  if (size == 0) return 0;
  static const char* const formats[] = {"chat", "responses", "messages", "gemini"};
  static const char* const dialects[] = {"", "mistral", "minimax", ""};
  auto parser = t::Parser::New(formats[data[0] & 3], dialects[(data[0] >> 2) & 3]);
  if (!parser) std::abort();
  if ((*parser)->Parse(tovami::fuzz::Text(data + 1, size - 1))) reach.Hit();
  return 0;
}
