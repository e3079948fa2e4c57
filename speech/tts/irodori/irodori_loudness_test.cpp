/*
 * Checks the loudness measurement against scipy and ffmpeg on synthesized speech, and against
 * values worked out by hand for silence, short input, a sine, the peak limit and the gates. The
 * speech test runs outside programs through the shell, exchanges files with them in a temporary
 * directory and parses the number they print. It skips itself when one of those programs is
 * absent, while the other tests need none of them.
 */
#include "speech/tts/irodori/irodori_loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "speech/core/wave.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/reference.h"

namespace speech {
namespace {

bool has(const char* program) { return std::system((std::string("command -v ") + program + " >/dev/null").c_str()) == 0; }

// Returns what the command wrote to standard output. The exit status is dropped, so a command that
// could not start and one that printed nothing both give an empty string, which callers have to
// check.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

double scipy_loudness(const fixtures::TempDir& dir, const std::vector<float>& samples, unsigned rate) {
  const std::string raw = dir.file("samples.f32");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  const std::string command = std::string(TOVAMI_PYTHON) + " '" + TOVAMI_SOURCE_DIR +
                              "/speech/tts/irodori/irodori_loudness_reference.py' " + std::to_string(rate) + " '" +
                              raw + "'";
  const std::string out = output_of(command);
  EXPECT_FALSE(out.empty()) << command;
  return std::strtod(out.c_str(), nullptr);
}

// ffmpeg's ebur128 summary: "I: -20.1 LUFS".
double ffmpeg_loudness(const std::string& wave) {
  const std::string out = output_of("ffmpeg -hide_banner -nostats -i '" + wave + "' -af ebur128 -f null - 2>&1");
  // The filter also logs running values while it works, so the last match is the one in the
  // summary.
  const size_t at = out.rfind("I:");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0 : std::strtod(out.c_str() + at + 2, nullptr);
}

// espeak-ng speech at the rate, as one channel of floats.
std::string spoken(const fixtures::TempDir& dir, const std::string& text, unsigned rate, double gain) {
  const std::string raw = dir.file("espeak.wav");
  const std::string out = dir.file("speech" + std::to_string(rate) + ".wav");
  // The && keeps sox from running on a missing file when espeak-ng fails, and makes the status
  // checked below cover both programs. The gain is applied by sox, so the cases differ in level as
  // well as in rate.
  const std::string command = "espeak-ng -w '" + raw + "' '" + text + "' && sox '" + raw + "' -r " +
                              std::to_string(rate) + " -c 1 -e float -b 32 '" + out + "' vol " + std::to_string(gain);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

TEST(IrodoriLoudness, MatchesScipyAndFfmpegOnSpeech) {
  if (!has("espeak-ng") || !has("sox") || !has("ffmpeg") ||
      !fixtures::python_has("scipy")) {
    GTEST_SKIP() << "espeak-ng, sox, ffmpeg and python3-scipy check the loudness; run scripts/bootstrap";
  }
  fixtures::TempDir dir;
  const struct {
    const char* text;
    unsigned rate;
    double gain;
  } cases[] = {{"The quick brown fox jumps over the lazy dog. Then it rests.", 48000, 1.0},
               {"Open the window, please, and close the door behind you.", 48000, 0.2},
               {"Numbers like twenty four and one hundred.", 24000, 0.7},
               {"Short.", 44100, 1.0}};
  for (const auto& c : cases) {
    const std::string wave = spoken(dir, c.text, c.rate, c.gain);
    const WaveAudio audio = read_wave_file(wave);
    ASSERT_EQ(audio.sample_rate, static_cast<int32_t>(c.rate));
    const double ours = integrated_loudness(audio.samples, c.rate);
    EXPECT_NEAR(ours, scipy_loudness(dir, audio.samples, c.rate), 1e-6) << c.text;
    // The tolerance is wide because ffmpeg prints one decimal, which alone can be off by 0.05.
    EXPECT_NEAR(ours, ffmpeg_loudness(wave), 0.1) << c.text;
    EXPECT_GT(ours, -40) << c.text;
    // Normalized speech measures the target, and its peak stays within 1.
    const std::vector<float> louder = normalize_loudness(audio.samples, c.rate, -30);
    float peak = 0;
    for (float v : louder) peak = std::max(peak, std::fabs(v));
    // A target of -30 is low enough that the peak limit does not act. If it did, the loudness
    // measured next would fall short of the target.
    EXPECT_LT(peak, 1.0f) << c.text;
    EXPECT_NEAR(integrated_loudness(louder, c.rate), -30, 1e-3) << c.text;
  }
}

TEST(IrodoriLoudness, SilenceAndShortRecordings) {
  EXPECT_EQ(integrated_loudness(std::vector<float>(48000, 0.0f), 48000), -70.0);
  // An empty input is padded to half a second of zeros and then takes the same path as silence.
  EXPECT_EQ(integrated_loudness({}, 48000), -70.0);
  // Silence takes the full gain and stays silent.
  const std::vector<float> quiet = normalize_loudness(std::vector<float>(1000, 0.0f), 24000, -20);
  for (float v : quiet) ASSERT_EQ(v, 0.0f);
  // Shorter than half a second: measured as if padded with zeros to it.
  std::vector<float> tone(3000);
  // 3000 samples at 24000 Hz last 0.125 s, and the 12000 used for the padded copy are exactly the
  // half second that the measurement pads to, so both calls filter identical data.
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(0.07f * static_cast<float>(i));
  std::vector<float> padded = tone;
  padded.resize(12000, 0.0f);
  EXPECT_EQ(integrated_loudness(tone, 24000), integrated_loudness(padded, 24000));
  EXPECT_GT(integrated_loudness(tone, 24000), -30);
  // A full-scale 1 kHz sine reads about -3 LUFS.
  std::vector<float> sine(48000 * 3);
  for (size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<float>(std::sin(2 * 3.14159265358979 * 1000 * static_cast<double>(i) / 48000));
  }
  // A full-scale sine has a mean square of 0.5, which is -3.01 dB. The weighting filters raise 1
  // kHz by about the 0.691 that the loudness formula subtracts, so the two cancel.
  EXPECT_NEAR(integrated_loudness(sine, 48000), -3.01, 0.05);
}

TEST(IrodoriLoudness, PeakLimit) {
  EXPECT_EQ(limit_peak({0.5f, -1.0f, 0.25f}), (std::vector<float>{0.5f, -1.0f, 0.25f}));
  // The peak is the magnitude of -2, so every sample is multiplied by 0.5.
  EXPECT_EQ(limit_peak({0.5f, -2.0f, 1.0f}), (std::vector<float>{0.25f, -1.0f, 0.5f}));
  // A gain that pushes samples past 1 is scaled back to a largest magnitude of 1.
  std::vector<float> sine(24000);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  const std::vector<float> loud = normalize_loudness(sine, 24000, 0);
  float peak = 0;
  for (float v : loud) peak = std::max(peak, std::fabs(v));
  EXPECT_EQ(peak, 1.0f);
}

TEST(IrodoriLoudness, GatedMeanPower) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<LoudnessBlock> blocks = {{1.0, -0.691}, {0.01, -20.691}, {1e-8, -80.691}, {0.1, -10.691}};
  // The block at -80.691 fails the -70 gate, and minus infinity switches the second gate off.
  EXPECT_DOUBLE_EQ(gated_mean_power(blocks, -70, -inf), (1.0 + 0.01 + 0.1) / 3);
  // A threshold of -15 also drops the block at -20.691 and leaves powers 1.0 and 0.1, a mean of
  // 0.55.
  EXPECT_DOUBLE_EQ(gated_mean_power(blocks, -70, -15), (1.0 + 0.1) / 2);
  // Both thresholds are strict.
  EXPECT_DOUBLE_EQ(gated_mean_power(blocks, -70, -10.691), 1.0);
  EXPECT_EQ(gated_mean_power(blocks, 0, -inf), 0.0);
  EXPECT_EQ(gated_mean_power({}, -70, -inf), 0.0);
}

}  // namespace
}  // namespace speech
