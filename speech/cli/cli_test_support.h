// What the tests of the speech program share: running it as a child, and test audio.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/file_run.h"
#include "speech/testing/gguf_writer.h"
#include "testsupport/files.h"

namespace speech::cli::testing_support {

namespace fs = std::filesystem;

using Outcome = tovami::platform::testing::RunOutput;

using tovami::testsupport::ReadFile;

// Runs a program to its end with nothing on its standard input, output and errors kept.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& unset = {}) {
  tovami::platform::testing::FileRun run;
  run.program = program;
  run.args = args;
  run.unset = unset;
  return tovami::platform::testing::RunCapturing(run);
}

// Writes a family's tiny checkpoint in its publisher's layout at `target` (a folder, or the one
// file of a family whose checkpoint is one) with reference/<family>/tiny_checkpoint.py.
inline Outcome tiny_checkpoint(const std::string& family, const fs::path& target, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {std::string(TOVAMI_SOURCE_DIR) + "/reference/" + family + "/tiny_checkpoint.py",
                                  target.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(TOVAMI_PYTHON, all);
}

// Runs speech with stdout and stderr in files of their own and stdin from the bytes given.
inline Outcome speech(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, const std::string& input = "") {
  fixtures::TempDir dir;
  tovami::platform::testing::FileRun run;
  run.program = SPEECH_PROGRAM;
  run.args = args;
  run.unset = {"NO_COLOR"};
  run.set = {"SPEECH_NO_UPDATE_CHECK=1"};
  run.set.insert(run.set.end(), env.begin(), env.end());
  run.input = dir.file("in");
  tovami::testsupport::WriteFile(run.input, input);
  return tovami::platform::testing::RunCapturing(run);
}

// Mono 16-bit PCM WAVE of the samples.
inline void write_wave(const fs::path& path, const std::vector<float>& samples, uint32_t rate) {
  std::string data;
  for (float s : samples) {
    const auto v = static_cast<int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  std::ofstream f(path, std::ios::binary);
  f << "RIFF" << u32(36 + data.size()) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(rate) << u32(rate * 2)
    << u16(2) << u16(16) << "data" << u32(data.size()) << data;
}

inline std::vector<float> tone(double seconds, uint32_t rate, double amplitude) {
  std::vector<float> s(static_cast<size_t>(seconds * rate));
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 220 * i / rate));
  return s;
}

// Speech from espeak-ng at 16 kHz, between a second of silence on each side.
inline std::string spoken_wave(const fs::path& dir, const std::string& name, const std::string& words) {
  const fs::path raw = dir / (name + ".raw.wav"), out = dir / (name + ".wav");
  const std::string speak = "espeak-ng -w '" + raw.string() + "' '" + words + "' && sox '" + raw.string() +
                            "' -r 16000 -c 1 -b 16 '" + out.string() + "' pad 1 1";
  EXPECT_EQ(std::system(speak.c_str()), 0);
  return out.string();
}

}  // namespace speech::cli::testing_support
