// The start and stop cues: two short notes each, synthesised once and played without waiting.
#pragma once

#include <memory>

#include "platform/sound.h"

namespace tovami::bootstrap {

inline constexpr int kCueRate = 44100;
inline constexpr int kCueNoteSamples = 3307;

// Start: 660 Hz then 880 Hz. Stop: 880 Hz then 587 Hz.
std::shared_ptr<const platform::Sound> Cue(bool start);

}  // namespace tovami::bootstrap
