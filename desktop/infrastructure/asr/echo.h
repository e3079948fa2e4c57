// Spots a transcript that repeats the hot-word prompt instead of (or around) what was said: it
// begins or ends with two or more consecutive hot words, in the order they were given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovami::asr {

bool HotwordEcho(std::string_view transcript, const std::vector<std::string>& hotwords);

}  // namespace tovami::asr
