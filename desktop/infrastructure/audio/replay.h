// Recorded utterances for the automation harness: a WAVE file read into the samples the
// recognizer takes (mono, 16 kHz, 16-bit integer or 32-bit float).
#pragma once

#include <string>
#include <vector>

#include "core/support/error.h"

namespace tovami::audio {

// A data chunk cut short is read with zeros for its missing bytes, but never more than this
// many samples in all: a header may declare gigabytes that the file lacks.
inline constexpr std::size_t kMaxZeroFilledSamples = 30 * 60 * 16000;

support::Result<std::vector<float>> ReadWAV(const std::string& path);

}  // namespace tovami::audio
