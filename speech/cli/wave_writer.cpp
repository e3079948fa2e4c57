#include "speech/cli/wave_writer.h"

#include <algorithm>
#include <cmath>

#include "platform/speech/speech_files.h"
#include "speech/cli/commands.h"

namespace speech::cli {
namespace {

Failure write_failure() { return Failure("io", "", "cannot write the WAVE file; check the space left on its disk"); }

}  // namespace

WaveWriter::WaveWriter(int fd, int32_t rate) : fd_(fd), rate_(rate) {
  // An append-mode descriptor (a shell's >>) is never taken as seekable.
  seekable_ = tovami::platform::is_rewindable_file(fd);
  write_header(0xFFFFFFFFu, 0xFFFFFFFFu);
}

void WaveWriter::write_bytes(const void* data, size_t length) {
  if (!tovami::platform::write_all(fd_, data, length)) throw write_failure();
}

void WaveWriter::write_u16(uint16_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
  write_bytes(b, 2);
}

void WaveWriter::write_u32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>((value >> 8) & 0xFF),
                        static_cast<uint8_t>((value >> 16) & 0xFF), static_cast<uint8_t>(value >> 24)};
  write_bytes(b, 4);
}

void WaveWriter::write_header(uint32_t riff_size, uint32_t data_size) {
  write_bytes("RIFF", 4);
  write_u32(riff_size);
  write_bytes("WAVEfmt ", 8);
  write_u32(16);
  write_u16(1);
  write_u16(1);
  write_u32(static_cast<uint32_t>(rate_));
  write_u32(static_cast<uint32_t>(rate_) * 2);
  write_u16(2);
  write_u16(16);
  write_bytes("data", 4);
  write_u32(data_size);
}

void WaveWriter::append(const float* samples, size_t count) {
  buffer_.resize(count * 2);
  for (size_t i = 0; i < count; ++i) {
    float y = samples[i] < 1.0f ? samples[i] : 1.0f;
    y = std::max(y, -1.0f);
    const auto v = static_cast<int16_t>(std::lround(y * 32767.0f));
    buffer_[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF);
    buffer_[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
  // Unbuffered: each batch leaves as it is made.
  write_bytes(buffer_.data(), buffer_.size());
  data_bytes_ += count * 2;
}

void WaveWriter::finish() {
  if (data_bytes_ > kMostDataBytes) {
    throw Failure("io", "", "the audio is longer than a WAVE file can hold; speak less text at a time");
  }
  if (seekable_) {
    if (!tovami::platform::rewind_file(fd_)) {
      throw Failure("io", "", "cannot seek back to the WAVE header to set its sizes");
    }
    write_header(static_cast<uint32_t>(data_bytes_ + 36), static_cast<uint32_t>(data_bytes_));
  }
  // Disk files are synced so that a full disk shows here rather than after the rename.
  if (!tovami::platform::sync_if_regular_file(fd_)) throw write_failure();
}

}  // namespace speech::cli
