#include "speech/cli/wave_writer.h"

#include "platform/speech/speech_files.h"
#include "speech/cli/commands.h"
#include "speech/core/wave.h"

namespace speech::cli {
namespace {

Failure write_failure() { return Failure("io", "", "cannot write the WAVE file; check the space left on its disk"); }

}  // namespace

std::string wave_file(const float* samples, size_t count, int32_t rate) {
  std::string bytes = wave_header(rate, static_cast<uint32_t>(2 * count));
  append_pcm16(bytes, samples, count);
  return bytes;
}

WaveWriter::WaveWriter(int fd, int32_t rate) : fd_(fd), rate_(rate) {
  // An append-mode descriptor (a shell's >>) is never taken as seekable.
  seekable_ = tovami::platform::is_rewindable_file(fd);
  const std::string header = wave_header(rate_, unknown_wave_size);
  write_bytes(header.data(), header.size());
}

void WaveWriter::write_bytes(const void* data, size_t length) {
  if (!tovami::platform::write_all(fd_, data, length)) throw write_failure();
}

void WaveWriter::append(const float* samples, size_t count) {
  buffer_.clear();
  append_pcm16(buffer_, samples, count);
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
    const std::string header = wave_header(rate_, static_cast<uint32_t>(data_bytes_));
    write_bytes(header.data(), header.size());
  }
  // Disk files are synced so that a full disk shows here rather than after the rename.
  if (!tovami::platform::sync_if_regular_file(fd_)) throw write_failure();
}

}  // namespace speech::cli
