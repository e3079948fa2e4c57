// WAVE reading (the shape check must agree with the full decode: it stands in for it when an
// upload is first looked at), then the resampler over the mixed-down audio, whole and in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "speech/core/error.h"
#include "speech/core/resampler.h"
#include "speech/core/wave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tovami::fuzz::Reach reach("a read WAVE file");
  const auto bytes = tovami::fuzz::Text(data, size);
  bool shape_refused = false;
  speech::WaveShape shape;
  try {
    shape = speech::check_wave(bytes, "input.wav");
  } catch (const speech::Error&) {
    shape_refused = true;
  }
  speech::WaveAudio audio;
  try {
    audio = speech::parse_wave(bytes, "input.wav");
  } catch (const speech::Error&) {
    if (!shape_refused) std::abort();
    return 0;
  }
  if (shape_refused || shape.sample_rate != audio.sample_rate || shape.channels != audio.channels ||
      shape.frames * static_cast<size_t>(audio.channels) != audio.samples.size()) {
    std::abort();
  }
  reach.Hit();
  std::vector<float> mono = audio.mono();
  // The quality comes from the last byte, the piece length for the stream from the one before.
  const speech::ResamplerQuality quality = size > 0 ? data[size - 1] & 1 : 0;
  const size_t piece = size > 1 ? 1 + data[size - 2] % 64 : 1;
  for (int32_t rate : {16000, 24000}) {
    try {
      speech::Resampler whole(audio.sample_rate, rate, quality);
      const std::vector<float> out = whole.resample(mono);
      if (static_cast<int64_t>(out.size()) != whole.output_count(static_cast<int64_t>(mono.size()))) std::abort();
      speech::StreamResampler stream(audio.sample_rate, rate, quality);
      std::vector<float> pieces;
      for (size_t at = 0; at < mono.size(); at += piece) {
        stream.push(mono.data() + at, std::min(piece, mono.size() - at), pieces);
      }
      stream.finish(pieces);
    } catch (const std::invalid_argument&) {
      // Rates whose ratio the resampler refuses.
    }
  }
  return 0;
}
