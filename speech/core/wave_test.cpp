/*
 * Tests of WAVE parsing and of the 16-bit encoding of float samples, run mostly on byte strings
 * put together in memory. WaveBytes builds a file chunk by chunk, so a case can hold a short
 * format, a false size or stray trailing bytes. Refused input goes through refusal, which runs
 * check_wave and then parse_wave and demands the same message from both; several decoded files go
 * through expect_shape, which compares the two the same way. One test has the sox command write
 * real files and reads them back from a temporary folder, so it needs sox installed.
 */
#include "speech/core/wave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "speech/core/error.h"
#include "speech/testing/gguf_writer.h"

namespace speech {
namespace {

using fixtures::TempDir;

// WAVE bytes chunk by chunk, for files sox would not write.
class WaveBytes {
 public:
  // The literal ends at its first NUL for this assignment, which leaves just "RIFF"; the resize
  // adds eight zero bytes and the copy puts "WAVE" at offset 8. The RIFF size at offset 4 stays 0
  // in every file built here, so the decoding tests also show that parse_wave does not hold a file
  // to it.
  WaveBytes() { bytes_ = "RIFF\0\0\0\0WAVE"; bytes_.resize(12); std::memcpy(&bytes_[8], "WAVE", 4); }
  // The size written is the body's own, without the pad byte RIFF wants after an odd body: "abc"
  // gets size 3 and takes four bytes.
  WaveBytes& chunk(const std::string& id, const std::string& body, bool pad = true) {
    bytes_ += id;
    put32(static_cast<uint32_t>(body.size()));
    bytes_ += body;
    if (pad && body.size() % 2) bytes_ += '\0';
    return *this;
  }
  // A chunk header that claims more bytes than follow.
  WaveBytes& overrun(const std::string& id, uint32_t size) {
    bytes_ += id;
    put32(size);
    // Two bytes follow whatever the header says, so `size` must be above 2 for the chunk to
    // overrun.
    bytes_ += "ab";
    return *this;
  }
  WaveBytes& raw(const std::string& tail) {
    bytes_ += tail;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

  // The body of a "fmt " chunk; `size` must be at least 16, since the bit depth ends there. Bytes
  // 8 to 13, the byte rate and block align, stay 0, so a reader that took its frame size from them
  // would fail the decoding tests. From 40 bytes on, `sub` goes to offset 24, where the extensible
  // format (tag 0xFFFE) keeps the real encoding.
  static std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 16,
                         uint16_t sub = 1) {
    std::string b(size, '\0');
    put16(b, 0, tag);
    put16(b, 2, channels);
    std::memcpy(&b[4], &rate, 4);
    put16(b, 14, bits);
    if (size >= 40) put16(b, 24, sub);
    return b;
  }
  // Copies the host's byte order, as put32 and samples do, so the files come out right on a
  // little-endian machine only.
  static void put16(std::string& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
  template <typename T>
  static std::string samples(const std::vector<T>& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  }

 private:
  void put32(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  std::string bytes_;
};

// The refusal of parse_wave, which check_wave gives too without decoding.
std::string refusal(const std::string& bytes) {
  // Starts as the text returned when nothing is refused, so a refusal by one function alone fails
  // a comparison below, whichever of the two it was.
  std::string checked = "no refusal";
  try {
    check_wave(bytes, "take.wav");
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file);
    checked = e.what();
  }
  try {
    parse_wave(bytes, "take.wav");
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::model_file);
    EXPECT_EQ(e.parameter(), "");
    EXPECT_EQ(checked, e.what());
    return e.what();
  }
  EXPECT_EQ(checked, "no refusal");
  return "no refusal";
}

// What check_wave says of bytes parse_wave decodes to `audio`.
void expect_shape(const std::string& bytes, const WaveAudio& audio) {
  const WaveShape shape = check_wave(bytes, "x.wav");
  EXPECT_EQ(shape.sample_rate, audio.sample_rate);
  EXPECT_EQ(shape.channels, audio.channels);
  // The division is exact because the samples are whole frames; `audio` must have at least one
  // channel.
  EXPECT_EQ(shape.frames, audio.samples.size() / static_cast<size_t>(audio.channels));
}

TEST(Wave, RefusesWhatIsNotReadable) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::string pcm16 = WaveBytes::fmt(1, 1, 16000, 16);
  // Some cases sit on a boundary. Seven bytes after the 12-byte head are too few for an 8-byte
  // chunk header, so no chunk is found. A format chunk of 14 bytes counts as no format. Tag 0xFFFE
  // in 18 bytes has no room for the sub-format, so the message gives the tag itself, 65534. Of an
  // infinity and a NaN the first is named, counted from 0: sample 3. The rate 2147483648 is one
  // more than int32_t holds.
  const Case cases[] = {
      {"RIFF\0\0\0\0WAV", "take.wav is not a WAVE file"},
      {std::string("RIFX\0\0\0\0WAVE", 12), "take.wav is not a WAVE file"},
      {std::string("RIFF\0\0\0\0WAVEabcdefg", 19), "take.wav has no format or no data"},
      {WaveBytes().chunk("fmt ", pcm16).overrun("data", 100).bytes(), "take.wav ends inside a chunk"},
      {WaveBytes().overrun("LIST", 50).bytes(), "take.wav ends inside a chunk"},
      {WaveBytes().chunk("fmt ", std::string(14, '\1')).chunk("data", "ab").bytes(), "take.wav has no format or no data"},
      {WaveBytes().chunk("data", "ab").bytes(), "take.wav has no format or no data"},
      {WaveBytes().chunk("fmt ", WaveBytes::fmt(0xFFFE, 1, 16000, 16, 18)).chunk("data", "ab").bytes(),
       "take.wav is neither 16-, 24- or 32-bit PCM nor 32-bit float WAVE (format 65534, 16 bits)"},
      {WaveBytes().chunk("fmt ", WaveBytes::fmt(1, 1, 8000, 8)).chunk("data", "ab").bytes(),
       "take.wav is neither 16-, 24- or 32-bit PCM nor 32-bit float WAVE (format 1, 8 bits)"},
      {WaveBytes().chunk("fmt ", WaveBytes::fmt(3, 1, 8000, 64)).chunk("data", "ab").bytes(),
       "take.wav is neither 16-, 24- or 32-bit PCM nor 32-bit float WAVE (format 3, 64 bits)"},
      {WaveBytes()
           .chunk("fmt ", WaveBytes::fmt(3, 1, 8000, 32))
           .chunk("data", WaveBytes::samples<float>({0.f, 0.5f, -0.5f, INFINITY, NAN}))
           .bytes(),
       "take.wav holds a sample that is not a finite number, sample 3; write the recording again from its source"},
      {WaveBytes().chunk("fmt ", WaveBytes::fmt(1, 1, 4294967295u, 16)).chunk("data", "ab").bytes(),
       "take.wav gives the sample rate 4294967295 Hz, above the 2147483647 Hz a recording can have; write the "
       "recording again from its source"},
      {WaveBytes().chunk("fmt ", WaveBytes::fmt(1, 1, 2147483648u, 16)).chunk("data", "ab").bytes(),
       "take.wav gives the sample rate 2147483648 Hz, above the 2147483647 Hz a recording can have; write the "
       "recording again from its source"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.message);
  // The largest rate that fits is taken as it is.
  EXPECT_EQ(parse_wave(WaveBytes().chunk("fmt ", WaveBytes::fmt(1, 1, 2147483647u, 16)).chunk("data", "ab").bytes(),
                       "take.wav")
                .sample_rate,
            2147483647);
  // A folder is said to be one, not read as a stream.
  const std::string folder = ::testing::TempDir();
  try {
    read_wave_file(folder);
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "a folder was read as audio";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::invalid_argument);
    EXPECT_EQ(std::string(e.what()), folder + " is a folder; give a WAVE file");
  }
}

TEST(Wave, DecodesTheEncodingsAndOddChunks) {
  // An odd chunk before the format is padded; the last of two data chunks wins; short trailing
  // bytes end the walk.
  const std::string pcm = WaveBytes()
                              .chunk("LIST", "abc")
                              .chunk("fmt ", WaveBytes::fmt(1, 2, 22050, 16))
                              .chunk("data", WaveBytes::samples<int16_t>({1, 2}))
                              .chunk("data", WaveBytes::samples<int16_t>({-32768, 32767, 16384, 0, 5}))
                              .raw("xyz")
                              .bytes();
  // The second data chunk holds five 16-bit values, 10 bytes, and a stereo frame takes 4; two
  // frames are kept and the lone 5 is dropped. Values are divided by 32768, so -32768 gives
  // exactly -1 and 16384 gives 0.5.
  WaveAudio audio = parse_wave(pcm, "a.wav");
  expect_shape(pcm, audio);
  EXPECT_EQ(audio.sample_rate, 22050);
  EXPECT_EQ(audio.channels, 2);
  EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.5f, 0.f}));

  // Little-endian 24-bit values: 00 00 80 is -8388608, or -1.0 after division by 8388608, and ff
  // ff 7f is 8388607. The seventh byte is no whole sample and is dropped. The explicit length
  // keeps the leading NUL bytes in the string.
  const std::string pcm24 = WaveBytes()
                                .chunk("fmt ", WaveBytes::fmt(0xFFFE, 1, 48000, 24, 40, 1))
                                .chunk("data", std::string("\x00\x00\x80\xff\xff\x7f\x01", 7))
                                .bytes();
  audio = parse_wave(pcm24, "b.wav");
  expect_shape(pcm24, audio);
  EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f}));

  const std::string pcm32 = WaveBytes()
                                .chunk("fmt ", WaveBytes::fmt(1, 1, 8000, 32))
                                .chunk("data", WaveBytes::samples<int32_t>({INT32_MIN, 1 << 30, 2147483647}))
                                .bytes();
  audio = parse_wave(pcm32, "c.wav");
  expect_shape(pcm32, audio);
  // The last quotient is too close to 1 for a float and rounds to 1.0.
  EXPECT_EQ(audio.samples, (std::vector<float>{-1.0f, 0.5f, static_cast<float>(2147483647.0 / 2147483648.0)}));

  // A data chunk of no bytes and a rate of 0 are both accepted; parse_wave leaves it to its
  // callers to turn such audio away.
  const std::string empty = WaveBytes().chunk("fmt ", WaveBytes::fmt(3, 1, 0, 32)).chunk("data", "").bytes();
  audio = parse_wave(empty, "d.wav");
  EXPECT_TRUE(audio.samples.empty());
  EXPECT_EQ(audio.sample_rate, 0);

  WaveAudio stereo;
  stereo.channels = 2;
  stereo.samples = {0.5f, -0.5f, 1.0f, 0.0f};
  // Mixing is the mean of a frame's channels: (0.5 - 0.5) / 2 = 0 and (1 + 0) / 2 = 0.5.
  EXPECT_EQ(stereo.mono(), (std::vector<float>{0.0f, 0.5f}));
}

TEST(Wave, ReadsWhatSoxWrites) {
  TempDir dir;
  struct Case {
    const char* args;
    int channels;
    int rate;
  };
  for (const Case& c : {Case{"-b 16 -e signed-integer", 1, 16000}, Case{"-b 24 -e signed-integer", 2, 44100},
                        Case{"-b 32 -e signed-integer", 1, 8000}, Case{"-b 32 -e floating-point", 2, 48000}}) {
    const std::string path = dir.file("tone.wav");
    const std::string command = "sox -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) + " " +
                                c.args + " " + path + " synth 0.1 sine 1000 vol 0.5 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_TRUE(is_wave_file(path));
    const WaveAudio audio = read_wave_file(path);
    EXPECT_EQ(audio.channels, c.channels) << c.args;
    EXPECT_EQ(audio.sample_rate, c.rate) << c.args;
    const std::vector<float> mono = audio.mono();
    // 0.1 seconds is a tenth of the rate, for example 4410 frames at 44100 Hz, whatever the number
    // of channels.
    ASSERT_EQ(mono.size(), static_cast<size_t>(c.rate / 10)) << c.args;
    float peak = 0;
    for (float v : mono) peak = std::max(peak, std::fabs(v));
    // The channels carry the same sine, so their mean keeps the peak of 0.5, where a plain sum of
    // two would reach 1. The tolerance allows for samples that miss the crest.
    EXPECT_NEAR(peak, 0.5f, 0.01f) << c.args;
  }
  const std::string model = dir.file("not-a-wave");
  // Two bytes are fewer than "RIFF" has, so a file too short to compare must give false and not an
  // error.
  fixtures::write_file(model, {'G', 'G'});
  EXPECT_FALSE(is_wave_file(model));
  try {
    read_wave_file(dir.file("missing.wav"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::io);
    EXPECT_EQ(std::string(e.what()), "cannot open " + dir.file("missing.wav") + "; check the path and that the file can be read");
  }
}

// Every writer of 16-bit samples (the worker's chunks, the server's replies, WAVE files) takes
// this rule.
TEST(Wave, FloatSamplesBecome16BitPCM) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Halves show the rounding: 0.5 * 32767 = 16383.5 becomes 16384, and -0.5 becomes -16384. Full
  // scale is 32767 on either side, so -32768 is not produced even for -infinity.
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {0.0f, 0},           {-0.0f, 0},         {0.5f, 16384},   {-0.5f, -16384},  {0.25f, 8192},
      {1.0f, 32767},       {-1.0f, -32767},    {1.5f, 32767},   {-2.0f, -32767},  {inf, 32767},
      {-inf, -32767},      {nan, 0},           {-nan, 0},       {1.0f / 32767, 1}, {-3.0f / 32767, -3},
  };
  for (const auto& c : cases) EXPECT_EQ(pcm16_sample(c.in), c.out) << c.in;

  std::string bytes = "x";
  const float samples[] = {0.5f, -1.0f, nan};
  append_pcm16(bytes, samples, 3);
  // The "x" must survive, since the samples are appended. 16384 is 0x4000, stored as 00 40; -32767
  // is 0x8001, stored as 01 80; NaN is 00 00.
  EXPECT_EQ(bytes, std::string("x\x00\x40\x01\x80\x00\x00", 7));
}

}  // namespace
}  // namespace speech
