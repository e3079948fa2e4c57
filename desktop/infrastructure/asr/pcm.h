// Samples as the worker takes them, and the check that keeps silence away from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/support/error.h"

namespace tovami::asr {

struct PCMClass {
  bool Valid = true;    // no NaN or infinite sample
  bool Speech = false;  // some 20 ms frame is loud enough to hold speech
};

// Frames of 320 samples; a frame whose root mean square is at least 0.008 is speech.
PCMClass ClassifyPCM(std::span<const float> samples);

// 16-bit little-endian signed samples: clamped to [-1, 1], times 32768, rounded half away from
// zero and clamped again. A NaN or infinite sample fails with "invalid PCM".
support::Result<std::string> ToPCM16(std::span<const float> samples);

// Root mean square in double precision; 0 for no samples.
double RootMeanSquare(std::span<const float> samples);

inline constexpr double kSpeechRMS = 0.008;

}  // namespace tovami::asr
