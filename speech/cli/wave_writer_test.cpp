// The WAVE writer on a new file, a pipe and a file that already holds data.
#include "speech/cli/wave_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "speech/testing/gguf_writer.h"
#include "testsupport/files.h"

namespace speech::cli {
namespace {

// One value within range and one beyond each end, so the stream shows both rounding and clamping.
const float kSamples[] = {0.5f, 1.5f, -2.0f};

// Builds the 50 bytes by hand, a 44-byte header and three samples, so that wave_header is not
// tested against itself. With sizes, RIFF holds 36 + 6 = 42 and data 3 * 2 = 6.
std::string expected(bool sizes) {
  std::string b = "RIFF";
  auto u32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  auto u16 = [&](uint16_t v) { b += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  u32(sizes ? 42 : 0xFFFFFFFF);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(24000);
  u32(48000);
  u16(2);
  u16(16);
  b += "data";
  u32(sizes ? 6 : 0xFFFFFFFF);
  // 0.5 * 32767 is 16383.5, which rounds to 16384. The samples beyond full scale stop at 32767 and
  // -32767, not at -32768.
  u16(16384);
  u16(32767);
  u16(static_cast<uint16_t>(-32767));
  return b;
}

using tovami::testsupport::ReadFile;

TEST(WaveWriter, FiftyBytesOnAFileAPipeAndAfterData) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "a.wav";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    WaveWriter w(fd, 24000);
    EXPECT_TRUE(w.seekable());
    w.append(kSamples, 3);
    w.finish();
  }
  ::close(fd);
  EXPECT_EQ(ReadFile(path), expected(true));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    // The 50 bytes fit in the pipe's buffer, so they can be written before anything reads them.
    WaveWriter w(pipe_fds[1], 24000);
    EXPECT_FALSE(w.seekable());
    w.append(kSamples, 3);
    w.finish();
  }
  ::close(pipe_fds[1]);
  std::string piped(100, '\0');
  piped.resize(static_cast<size_t>(::read(pipe_fds[0], piped.data(), piped.size())));
  ::close(pipe_fds[0]);
  EXPECT_EQ(piped, expected(false));

  // Sent to the end of a file that holds data: no seek back, the placeholders stay.
  const auto appended = dir.path() / "b.wav";
  // The temporary stream closes at the end of this statement, so the three bytes are in the file
  // before it is opened again.
  std::ofstream(appended, std::ios::binary) << "xyz";
  fd = ::open(appended.c_str(), O_WRONLY | O_APPEND);
  {
    WaveWriter w(fd, 24000);
    EXPECT_FALSE(w.seekable());
    w.append(kSamples, 3);
    w.finish();
  }
  ::close(fd);
  EXPECT_EQ(ReadFile(appended), "xyz" + expected(false));
}

// -0.5 scales to -16383.5 and must give -16384, where truncation would give -16383; 0.25 scales to
// 8191.75 and gives 8192.
TEST(WaveWriter, RoundingHalfAwayFromZero) {
  fixtures::TempDir dir;
  const auto path = dir.path() / "r.wav";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const float samples[] = {-0.5f, 0.25f, std::numeric_limits<float>::quiet_NaN()};
  WaveWriter w(fd, 16000);
  w.append(samples, 3);
  w.finish();
  ::close(fd);
  const std::string b = ReadFile(path);
  // Skips the 44-byte header. The casts to uint8_t keep a low byte of 0x80 or more from spreading
  // its sign over the high byte.
  auto at = [&](size_t i) { return static_cast<int16_t>(static_cast<uint8_t>(b[44 + 2 * i]) | (static_cast<uint8_t>(b[45 + 2 * i]) << 8)); };
  EXPECT_EQ(at(0), -16384);
  EXPECT_EQ(at(1), 8192);
  EXPECT_EQ(at(2), 0);  // NaN is silence
}

// The whole file in memory (vad's --split) is what the writer leaves on a seekable file.
TEST(WaveWriter, AWholeFileInMemoryIsTheStreamsFile) {
  EXPECT_EQ(wave_file(kSamples, 3, 24000), expected(true));
  EXPECT_EQ(wave_header(24000, unknown_wave_size), expected(false).substr(0, 44));
  EXPECT_EQ(wave_file(kSamples, 0, 8000).size(), 44u);
}

}  // namespace
}  // namespace speech::cli
