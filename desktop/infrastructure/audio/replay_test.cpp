/*
 * Checks ReadWAV against files made by the sox command and against files put together byte by
 * byte. Sox supplies ordinary recordings, while the Riff, Fmt, LE32 and LE16 helpers build exact,
 * odd or broken ones. Refusals are mostly compared by their full message, so a changed wording in
 * the reader fails here.
 */
#include "desktop/infrastructure/audio/replay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testsupport/temp_dir.h"

namespace tovami::audio {
namespace {

namespace fs = std::filesystem;

class WAV : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional lets the directory be made here and destroyed in TearDown, once for each test.
    temp_.emplace("tovami-wav");
    dir_ = temp_->Path();
  }
  void TearDown() override { temp_.reset(); }

  std::string Write(const std::string& name, const std::string& bytes) {
    const auto p = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A sox file from a tone, in the given output options.
  std::string Sox(const std::string& name, const std::string& options) {
    const auto p = (dir_ / name).string();
    // A tone of 0.1 s at 16000 Hz gives the 1600 samples expected below. When sox is absent the
    // expectation fails, yet the path is still returned.
    EXPECT_EQ(std::system(("sox -n -q " + options + " " + p + " synth 0.1 sine 440").c_str()), 0);
    return p;
  }
  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
};

// The braces build the string from single characters, so zero bytes are kept: 5 becomes 05 00 00
// 00.
std::string LE32(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)}; }
std::string LE16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// For mono 16-bit audio at 16000 Hz the derived fields are 32000 bytes per second and 2 bytes per
// frame.
std::string Fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return "fmt " + LE32(16) + LE16(format) + LE16(channels) + LE32(rate) + LE32(rate * channels * bits / 8) +
         LE16(static_cast<std::uint16_t>(channels * bits / 8)) + LE16(bits);
}
// The 4 counts the WAVE tag. ReadWAV does not look at this size.
std::string Riff(const std::string& chunks) { return "RIFF" + LE32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::string Error(const support::Result<std::vector<float>>& r) { return r ? "no error" : support::MessageOf(r.error()); }

TEST_F(WAV, ReadsSoxFilesOfTheTwoAcceptedEncodings) {
  auto ints = ReadWAV(Sox("i16.wav", "-r 16000 -c 1 -b 16 -e signed-integer"));
  ASSERT_TRUE(ints) << Error(ints);
  EXPECT_EQ(ints->size(), 1600u);
  auto floats = ReadWAV(Sox("f32.wav", "-r 16000 -c 1 -b 32 -e floating-point"));
  ASSERT_TRUE(floats) << Error(floats);
  ASSERT_EQ(floats->size(), 1600u);
  // 1/4096 equals 8 steps of the 16-bit scale.
  for (std::size_t i = 0; i < 1600; ++i) EXPECT_NEAR((*ints)[i], (*floats)[i], 1.0 / 4096) << i;  // sox dithers the 16-bit file

  EXPECT_EQ(Error(ReadWAV(Sox("stereo.wav", "-r 16000 -c 2 -b 16"))), "fixture must be mono 16000 Hz");
  EXPECT_EQ(Error(ReadWAV(Sox("cd.wav", "-r 44100 -c 1 -b 16"))), "fixture must be mono 16000 Hz");
  EXPECT_EQ(Error(ReadWAV(Sox("u8.wav", "-r 16000 -c 1 -b 8"))), "unsupported WAV encoding");
  EXPECT_EQ(Error(ReadWAV(Sox("i24.wav", "-r 16000 -c 1 -b 24"))), "unsupported WAV encoding");
}

TEST_F(WAV, ConvertsSamplesExactly) {
  // The LIST chunk has an odd size and a pad byte, so the data chunk is found only if the pad is
  // skipped. The data size of 5 leaves a stray byte that must be dropped.
  auto ints = ReadWAV(Write("a.wav", Riff(Fmt(1, 1, 16000, 16) + "LIST" + LE32(3) + "abc" + std::string(1, '\0') + "data" +
                                          LE32(5) + LE16(0x8000) + LE16(16384) + "x")));
  ASSERT_TRUE(ints) << Error(ints);
  EXPECT_EQ(*ints, (std::vector<float>{-1.0f, 0.5f}));
  const float nan = std::nanf(""), quarter = 0.25f;
  std::string raw(8, '\0');
  std::memcpy(raw.data(), &nan, 4);
  std::memcpy(raw.data() + 4, &quarter, 4);
  auto floats = ReadWAV(Write("f.wav", Riff(Fmt(3, 1, 16000, 32) + "data" + LE32(8) + raw)));
  ASSERT_TRUE(floats);
  // A NaN never equals itself, so it needs isnan.
  EXPECT_TRUE(std::isnan((*floats)[0]));
  EXPECT_EQ((*floats)[1], 0.25f);
  auto empty = ReadWAV(Write("e.wav", Riff(Fmt(1, 1, 16000, 16) + "data" + LE32(0))));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(WAV, RefusesBrokenFilesWithTheirMessages) {
  EXPECT_NE(Error(ReadWAV((dir_ / "missing.wav").string())).find("No such file"), std::string::npos);
  EXPECT_EQ(Error(ReadWAV(Write("short.wav", "RIFF"))), "not a RIFF/WAVE file");
  EXPECT_EQ(Error(ReadWAV(Write("avi.wav", "RIFF" + LE32(4) + "AVI "))), "not a RIFF/WAVE file");
  EXPECT_EQ(Error(ReadWAV(Write("nodata.wav", Riff(Fmt(1, 1, 16000, 16))))), "missing data chunk");
  // The data chunk comes first, while channels and rate are still 0.
  EXPECT_EQ(Error(ReadWAV(Write("early.wav", Riff("data" + LE32(2) + LE16(1) + Fmt(1, 1, 16000, 16))))),
            "fixture must be mono 16000 Hz");
  EXPECT_EQ(Error(ReadWAV(Write("cutlist.wav", Riff(Fmt(1, 1, 16000, 16) + "LIST" + LE32(100) + "ab")))), "truncated chunk");
  // Four bytes are declared and none exist; with nothing read at all, the chunk is refused and not
  // filled.
  EXPECT_EQ(Error(ReadWAV(Write("header.wav", Riff(Fmt(1, 1, 16000, 16) + "data" + LE32(4))))), "truncated chunk");
  EXPECT_FALSE(ReadWAV(Write("tinyfmt.wav", Riff("fmt " + LE32(4) + "abcd" + "data" + LE32(0)))));
}

TEST_F(WAV, ZeroFillsACutDataChunkWithinThirtyMinutes) {
  // Three of the 8 declared bytes exist. The second sample has its low byte 1 and gets a zero high
  // byte, hence 1/32768; the last two samples are all fill.
  auto cut = ReadWAV(Write("cut.wav", Riff(Fmt(1, 1, 16000, 16) + "data" + LE32(8) + LE16(16384) + "\x01")));
  ASSERT_TRUE(cut) << Error(cut);
  EXPECT_EQ(*cut, (std::vector<float>{0.5f, 1.0f / 32768, 0.0f, 0.0f}));
  // A header that declares almost 4 GiB the file lacks is refused, not filled.
  EXPECT_EQ(Error(ReadWAV(Write("huge.wav", Riff(Fmt(1, 1, 16000, 16) + "data" + LE32(0xFFFFFFF0u) + LE16(1))))),
            "truncated chunk");
}

}  // namespace
}  // namespace tovami::audio
