// The keyboard runtime's strict UTF-8 reader against ICU's, through the support library: the
// same verdict on every input, and the same code points when valid.
#include <string>
#include <vector>

#include "core/support/text.h"
#include "fuzz_support.h"
#include "textservice/pinyin/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("valid UTF-8");
  const std::string_view text = tovami::fuzz::Text(data, size);
  std::vector<char32_t> ours;
  const bool valid = tovami::keyboard_utf8::Decode(text.data(), text.size(), ours);
  if (valid != tovami::support::IsValidUtf8(text)) __builtin_trap();
  if (valid) reach.Hit();
  if (valid && std::u32string(ours.begin(), ours.end()) != tovami::support::DecodeUtf8(text)) __builtin_trap();
  return 0;
}
