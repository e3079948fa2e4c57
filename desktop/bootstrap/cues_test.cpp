#include "desktop/bootstrap/cues.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include "platform/testing/loopback_server.h"
#include "platform/testing/pulse_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;

TEST(Cues, TwoNotesOfTheGivenShape) {
  for (bool start : {true, false}) {
    auto c = Cue(start);
    ASSERT_EQ(c->Samples.size(), 6614u);
    EXPECT_EQ(c->Rate, 44100);
    EXPECT_EQ(c->Channels, 1);
    EXPECT_EQ(c->Samples[0], 0.0f);
    EXPECT_EQ(c->Samples[3307], 0.0f);
    for (float s : c->Samples) ASSERT_LE(std::fabs(s), 0.2f);
    // Both notes share their envelope: 10 ms in, the second note's first peak region is as loud.
    const double f = start ? 660 : 880, t = 100.0 / 44100;
    const double want = 0.16 * std::min(1.0, t / 0.006) * std::exp(-28 * t) *
                        (std::sin(2 * std::numbers::pi * f * t) + 0.25 * std::sin(4 * std::numbers::pi * f * t));
    EXPECT_NEAR(c->Samples[100], want, 1e-6);
  }
  EXPECT_NE(Cue(true)->Samples, Cue(false)->Samples);
}

double Goertzel(const std::vector<float>& x, std::size_t from, std::size_t n, double f) {
  const double w = 2 * std::numbers::pi * f / 44100, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < from + n && i < x.size(); ++i) {
    const double s = x[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

std::vector<float> ReadFloats(const std::string& path) {
  const std::string bytes = testsupport::ReadFile(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(Cues, PlayedCuesReachTheSpeakerAndNotTheMicrophone) {
  platform::testing::PulseServer pulse(platform::testing::PulseServer::Sinks::kSpeakerAndMic);
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  setenv("PULSE_SERVER", pulse.ServerVariable().substr(std::string("PULSE_SERVER=").size()).c_str(), 1);
  platform::testing::TempDir dir;
  auto record = [&](const std::string& device, const std::string& file) {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("parec", "parec", ("--device=" + device).c_str(), "--format=float32le", "--rate=44100", "--channels=1",
             "--raw", "--latency-msec=20", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const std::string speaker = dir.Path() + "/speaker.raw", mic = dir.Path() + "/mic.raw";
  pid_t a = record("speaker.monitor", speaker), b = record("mic.monitor", mic);
  auto size = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    return in ? std::int64_t(in.tellg()) : std::int64_t(0);
  };
  // Both recorders run once their files grow.
  testsupport::Eventually([&] { return size(speaker) != 0 && size(mic) != 0; }, 20s, 20ms);
  const auto reference = Cue(true);
  {
    platform::SoundPlayer player;
    player.Play(reference);
    testsupport::Eventually([&] { return player.Played() != 0 || player.LastError(); }, 20s, 20ms);
    ASSERT_EQ(player.LastError(), nullptr) << support::MessageOf(player.LastError());
    ASSERT_EQ(player.Played(), 1u);
  }
  // A further quarter second of recording holds the end of the cue.
  const auto have = size(speaker);
  testsupport::Eventually([&] { return size(speaker) >= have + 44100; }, 20s, 20ms);
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  waitpid(a, nullptr, 0);
  waitpid(b, nullptr, 0);

  auto got = ReadFloats(speaker);
  const auto& want = reference->Samples;
  ASSERT_GT(got.size(), want.size());
  // The cue starts near the first sound.
  std::size_t onset = 0;
  while (onset < got.size() && std::fabs(got[onset]) < 1e-4f) ++onset;
  // Matched 10 ms at a time, each piece at or after the previous one: on a loaded machine the
  // sound server may drop or pad a few milliseconds, which shifts the rest of the cue.
  constexpr std::size_t piece = 441, slack = 22050;
  std::size_t from = onset > 200 ? onset - 200 : 0, pieces = 0, matched = 0, firstAt = 0;
  for (std::size_t off = 0; off + piece <= want.size(); off += piece, ++pieces) {
    double ww = 0;
    for (std::size_t i = 0; i < piece; ++i) ww += double(want[off + i]) * want[off + i];
    double best = 0;
    std::size_t at = from;
    for (std::size_t lag = from; lag <= from + slack && lag + piece <= got.size(); ++lag) {
      double gw = 0, gg = 0;
      for (std::size_t i = 0; i < piece; ++i) {
        gw += double(got[lag + i]) * want[off + i];
        gg += double(got[lag + i]) * got[lag + i];
      }
      const double c = gg > 0 && ww > 0 ? gw / std::sqrt(gg * ww) : 0;
      if (c > best) {
        best = c;
        at = lag;
      }
      // Once a piece matches well, the next starts right after it.
      if (best >= 0.999) break;
    }
    if (best >= 0.98) {
      ++matched;
      from = at + piece;
    } else {
      from += piece;
    }
    if (off == 0) firstAt = at;
  }
  // The stream's last milliseconds may be cut as it drains.
  EXPECT_GE(matched * 4, pieces * 3) << matched << " of " << pieces << " pieces of the cue were heard";
  // Each note's own tone dominates its half.
  EXPECT_GT(Goertzel(got, firstAt, 3307, 660), 10 * Goertzel(got, firstAt, 3307, 880));
  EXPECT_GT(Goertzel(got, firstAt + 3307, 3307, 880), 10 * Goertzel(got, firstAt + 3307, 3307, 660));
  for (float s : ReadFloats(mic)) ASSERT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace tovami::bootstrap
