// The worker's transcript envelope: an optional "language <name>" before the "<asr_text>" marker.
#pragma once

#include <string>
#include <string_view>

#include "core/support/error.h"

namespace tovami::asr {

support::Result<std::string> QwenTranscript(std::string_view text);

}  // namespace tovami::asr
