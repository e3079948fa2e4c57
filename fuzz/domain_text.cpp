// The domain's text rules over any transcript: speech clean-up, spoken repairs, correction
// with the default policy, and joining.
#include <string>
#include <vector>

#include "core/domain/correction.h"
#include "core/domain/speech_cleanup.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace d = tovami::domain;
  tovami::fuzz::Reach reach("the text rules");
  const std::string_view text = tovami::fuzz::Text(data, size);
  const d::SpeechCleanup cleanup = d::CleanSpeech(text);
  (void)d::ToJson(cleanup);
  (void)d::internal::FindRepairValues(text);
  (void)d::Correct(text, {});
  const size_t half = text.size() / 2;
  reach.Hit();
  (void)d::JoinText({std::string(text.substr(0, half)), std::string(text.substr(half))});
  return 0;
}
