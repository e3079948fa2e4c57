/*
 * Computes both cues as mono samples, with Cue appending two notes through Note to a newly
 * allocated sound on each call.
 */
#include "desktop/bootstrap/cues.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovami::bootstrap {
namespace {

void Note(std::vector<float>& out, double f) {
  for (int k = 0; k < kCueNoteSamples; ++k) {
    const double t = double(k) / kCueRate;
    // Rises from 0 to 1 over 6 ms, about 265 samples, so each note starts from silence without a
    // click.
    const double attack = std::min(1.0, t / 0.006);
    const double decay = std::exp(-28 * t);
    const double tone = std::sin(2 * std::numbers::pi * f * t) + 0.25 * std::sin(4 * std::numbers::pi * f * t);
    out.push_back(float(0.16 * attack * decay * tone));
  }
}

}  // namespace

std::shared_ptr<const platform::Sound> Cue(bool start) {
  auto sound = std::make_shared<platform::Sound>();
  sound->Rate = kCueRate;
  sound->Channels = 1;
  sound->Samples.reserve(2 * kCueNoteSamples);
  Note(sound->Samples, start ? 660 : 880);
  Note(sound->Samples, start ? 880 : 587);
  return sound;
}

}  // namespace tovami::bootstrap
