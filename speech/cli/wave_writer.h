// One 16-bit mono PCM WAVE stream written as the audio comes; its sizes are set at the end
// when the output can seek back to its header, and stay 0xFFFFFFFF otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speech::cli {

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
  void write_header(uint32_t riff_size, uint32_t data_size);
  void write_u16(uint16_t value);
  void write_u32(uint32_t value);
  void write_bytes(const void* data, size_t length);

  int fd_;
  int32_t rate_;
  bool seekable_ = false;
  uint64_t data_bytes_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace speech::cli
