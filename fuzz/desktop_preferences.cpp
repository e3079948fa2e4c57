// preferences.json: decoded, then encoded and decoded again to the same text.
#include <cstdlib>

#include "core/application/preferences.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace a = tovami::application;
  tovami::fuzz::Reach reach("decoded preferences");
  auto prefs = a::DecodePreferences(tovami::fuzz::Text(data, size));
  if (!prefs) return 0;
  reach.Hit();
  const std::string text = a::EncodePreferences(*prefs);
  auto again = a::DecodePreferences(text);
  if (!again || a::EncodePreferences(*again) != text) std::abort();
  return 0;
}
