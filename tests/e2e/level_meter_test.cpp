// The settings' level meter of the whole program, read the way a screen reader reads it: the
// Microphone section's "Input level" over AT-SPI, while espeak-ng speech plays into the "mic"
// sink whose monitor is the default source. Speech moves it, silence leaves it at rest, and a
// dictation taken meanwhile hands the microphone back to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/session.h"

namespace tovami::e2e {
namespace {

class LevelMeter : public SessionTest {
 protected:
  // The meter's accessible value (0 to 100), -1 when it cannot be read.
  static int Level(pid_t pid) {
    const std::string out = Session::Output(Quote(TOVAMI_ATSPI_PROBE) + " value " + std::to_string(pid) + " " +
                                            Quote("Input level") + " 2>/dev/null");
    if (out.empty()) return -1;
    char* end = nullptr;
    const double v = std::strtod(out.c_str(), &end);
    return end == out.c_str() ? -1 : static_cast<int>(v + 0.5);
  }
  // Whether something records from the sound server (the meter's stream).
  bool Recording() { return session_->Pulse()->Run("pactl list short source-outputs | grep -q .") == 0; }
  // A few seconds of espeak-ng speech at 16 kHz, made once.
  std::string Speech() {
    const std::string wave = session_->Folder() + "/speech.wav", raw = session_->Folder() + "/speech-raw.wav";
    if (std::system(("test -s " + Quote(wave) + " || { espeak-ng -w " + Quote(raw) +
                     " 'the quick brown fox jumps over the lazy dog, one two three four five' && sox " + Quote(raw) +
                     " -r 16000 -c 1 -b 16 " + Quote(wave) + "; }")
                        .c_str()) != 0)
      return "";
    return wave;
  }
  // The meter's readings while `wave` plays into the mic sink, until it has ended.
  void WhilePlaying(pid_t pid, const std::string& wave, std::vector<int>& seen) {
    std::atomic<bool> done{false};
    std::thread play([&] {
      (void)session_->Pulse()->Run("paplay -d mic " + Quote(wave));
      done = true;
    });
    while (!done) seen.push_back(Level(pid));
    play.join();
  }
  // Speech moves the meter: several different readings, some well above the floor. A slow
  // machine may read it only a few times a play, so the speech is played up to three times.
  std::string MovesWithSpeech(pid_t pid, const std::string& wave) {
    std::vector<int> seen;
    for (int play = 0; play < 3; ++play) {
      WhilePlaying(pid, wave, seen);
      std::set<int> values;
      int top = 0;
      for (int v : seen) {
        if (v < 0) continue;
        values.insert(v);
        top = std::max(top, v);
      }
      if (values.size() >= 3 && top >= 30) return "";
    }
    std::string s = "the meter read";
    for (int v : seen) s.append(" ").append(std::to_string(v));
    return s;
  }
  bool HoldRegistered() {
    for (const auto& e : session_->Events())
      if (e.value("event", "") == "hold_register" && !e.contains("code")) return true;
    return false;
  }
};

TEST_P(LevelMeter, SpeechMovesTheMeterSilenceLeavesItAtRestAndADictationHandsItBack) {
  const std::string wave = Speech();
  ASSERT_FALSE(wave.empty());
  const pid_t pid = session_->Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(session_->Shows("Tovami Settings")) << session_->Frames();
  ASSERT_TRUE(Eventually([&] { return session_->Section(pid, "Microphone"); })) << session_->Frames();
  // The section opens the microphone for its meter.
  ASSERT_TRUE(Eventually([&] { return Recording(); })) << Session::Output("pactl list short source-outputs");

  // Silence: the sink's monitor gives zeros, and the meter stays at rest.
  ASSERT_TRUE(Eventually([&] { return Level(pid) == 0; })) << Level(pid);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Level(pid), 0);

  EXPECT_EQ(MovesWithSpeech(pid, wave), "");
  // Silent again, it comes back to rest.
  EXPECT_TRUE(Eventually([&] { return Level(pid) == 0; })) << Level(pid);

  // A held-key dictation takes the microphone from the meter while it captures; once it has
  // ended the meter listens again, with the section still shown.
  ASSERT_TRUE(Eventually([&] { return session_->Logged("model_status", {{"outcome", "ready"}}); }, kProvision))
      << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return HoldRegistered(); })) << session_->LogText();
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keydown", "Alt_R"}), 0);
  const bool captured = Eventually([&] { return session_->Logged("session_state", {{"state", "capturing"}}); });
  (void)session_->Pulse()->Run("paplay -d mic " + Quote(session_->HelloWave()));
  ASSERT_EQ(session_->Desktop().Run({"xdotool", "keyup", "Alt_R"}), 0);
  ASSERT_TRUE(captured) << session_->LogText();
  ASSERT_TRUE(Eventually([&] { return session_->Logged("commit_result"); }, std::chrono::seconds(200)))
      << session_->LogText();
  EXPECT_TRUE(Eventually([&] { return Recording(); })) << Session::Output("pactl list short source-outputs");
  EXPECT_EQ(MovesWithSpeech(pid, wave), "");

  EXPECT_EQ(session_->Quit(pid), "");
}

INSTANTIATE_TEST_SUITE_P(Desktop, LevelMeter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Openbox" : "Bare"; });

}  // namespace
}  // namespace tovami::e2e
