// RIFF/WAVE decoding into interleaved float samples, and the one encoding of float samples as
// 16-bit PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

struct WaveAudio {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  // Interleaved; always a whole number of frames.
  std::vector<float> samples;

  // The frames mixed to one channel.
  std::vector<float> mono() const;
};

// PCM of 16, 24 or 32 bits and 32-bit float; the name appears in messages only.
WaveAudio parse_wave(std::string_view bytes, const std::string& name);

struct WaveShape {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  size_t frames = 0;
};
// What parse_wave would give, refusing all it refuses, without decoding the samples.
WaveShape check_wave(std::string_view bytes, const std::string& name);
WaveAudio read_wave_file(const std::string& path);
// Whether the file begins with "RIFF".
bool is_wave_file(const std::string& path);

// The audio a request takes. Below the telephone's rate a recording holds no speech a model
// hears, and resampling audio of a few hertz would make it thousands of times larger; past some
// hours a request's samples alone take gigabytes.
inline constexpr int32_t least_audio_rate = 8000;
inline constexpr uint64_t longest_audio_seconds = 4 * 3600;
// Why `frames` frames at `rate` Hz are refused, before any is decoded or resampled; "" when they
// are taken.
std::string audio_shape_refusal(int32_t rate, uint64_t frames);

// Sizes not known yet: both header sizes are 0xFFFFFFFF.
inline constexpr uint32_t unknown_wave_size = 0xFFFFFFFFu;
// The 44-byte header of a 16-bit mono PCM WAVE file at `rate` Hz holding `data_bytes` bytes of
// samples (at most 0xFFFFFFFF - 36), or unknown_wave_size.
std::string wave_header(int32_t rate, uint32_t data_bytes);

// One 16-bit PCM value of a float sample: clamped to [-1, 1], NaN taken as silence (0), scaled
// by 32767 (so that full scale is the same either side) and rounded half away from zero.
int16_t pcm16_sample(float x);
// The samples as 16-bit little-endian PCM, appended to `out`.
void append_pcm16(std::string& out, const float* samples, size_t count);

}  // namespace speech
