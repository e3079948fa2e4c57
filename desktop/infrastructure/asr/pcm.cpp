/*
 * Measures and converts float samples: ClassifyPCM judges each 320-sample frame with
 * RootMeanSquare, and ToPCM16 packs samples into bytes; both turn down a NaN or infinite one.
 */
#include "desktop/infrastructure/asr/pcm.h"

#include <algorithm>
#include <cmath>

#include "core/domain/errors.h"

namespace tovami::asr {

double RootMeanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

PCMClass ClassifyPCM(std::span<const float> samples) {
  PCMClass out;
  for (std::size_t at = 0; at < samples.size(); at += 320) {
    const auto frame = samples.subspan(at, std::min<std::size_t>(320, samples.size() - at));
    for (float s : frame) {
      // A frame is checked before its loudness is taken, so no NaN enters the sum. One bad sample
      // clears Speech too, even after a loud frame.
      if (!std::isfinite(s)) return {false, false};
    }
    if (RootMeanSquare(frame) >= kSpeechRMS) out.Speech = true;
  }
  return out;
}

support::Result<std::string> ToPCM16(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    if (!std::isfinite(s)) return support::Fail(domain::Fail(domain::ErrorCode::kContractUnsupported, "invalid PCM"));
    const double scaled = std::round(std::clamp(static_cast<double>(s), -1.0, 1.0) * 32768.0);
    // Full scale 1.0 gives 32768, one more than int16_t holds, so it becomes 32767; -1.0 stays
    // -32768.
    const auto v = static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
    const auto u = static_cast<std::uint16_t>(v);
    out[2 * i] = static_cast<char>(u & 0xFF);
    out[2 * i + 1] = static_cast<char>(u >> 8);
  }
  return out;
}

}  // namespace tovami::asr
