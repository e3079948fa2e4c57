// One 16-bit mono PCM WAVE stream written as the audio comes; its sizes are set at the end
// when the output can seek back to its header (speech::wave_header), and stay 0xFFFFFFFF
// otherwise; and a whole such file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "speech/core/wave.h"

namespace speech::cli {

using speech::unknown_wave_size;
using speech::wave_header;
// A whole 16-bit mono WAVE file of the samples (speech::pcm16_sample's rule).
std::string wave_file(const float* samples, size_t count, int32_t rate);

class WaveWriter {
 public:
  // Writes the header now. The descriptor is not owned; it is seekable only when it is a
  // regular file at position 0.
  WaveWriter(int fd, int32_t rate);
  void append(const float* samples, size_t count);
  void finish();
  bool seekable() const { return seekable_; }
  // The largest sample byte count whose RIFF size still fits in 32 bits.
  static constexpr uint64_t kMostDataBytes = 0xFFFFFFDBull;

 private:
  void write_bytes(const void* data, size_t length);

  int fd_;
  int32_t rate_;
  bool seekable_ = false;
  uint64_t data_bytes_ = 0;
  std::string buffer_;
};

}  // namespace speech::cli
