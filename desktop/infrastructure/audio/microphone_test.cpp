// The microphone against a private PulseAudio server: a null sink whose monitor is the
// default source, fed with constant-valued WAVE files by paplay.
#include "desktop/infrastructure/audio/microphone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/domain/errors.h"
#include "platform/audio_capture.h"
#include "platform/testing/pulse_server.h"
#include "testsupport/wait.h"

namespace tovami::audio {
namespace {

using namespace std::chrono_literals;
using domain::ErrorCode;
using platform::testing::PulseServer;
using support::Context;

// Mono 16-bit PCM at 16 kHz holding one value throughout.
std::string ConstantWave(const std::string& folder, const std::string& name, double value, double seconds) {
  const std::string path = folder + "/" + name;
  const auto n = static_cast<uint32_t>(seconds * 16000);
  // Full scale is 32767, so 0.3 becomes 9830.
  const auto v = static_cast<int16_t>(std::lround(value * 32767));
  std::string data;
  for (uint32_t i = 0; i < n; ++i) {
    // Low byte first, as WAVE stores it: 9830 is 0x2666 and goes out as 66, then 26.
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  auto u32 = [](uint32_t x) { return std::string{char(x), char(x >> 8), char(x >> 16), char(x >> 24)}; };
  auto u16 = [](uint16_t x) { return std::string{char(x), char(x >> 8)}; };
  std::ofstream f(path, std::ios::binary);
  // The RIFF size leaves out its own first eight bytes, hence 36 plus the data. A file of 1.5
  // seconds has 24000 samples and 48000 data bytes, which makes 48036; the 32000 is bytes per
  // second, two for each sample.
  f << "RIFF" << u32(36 + data.size()) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(16000) << u32(32000)
    << u16(2) << u16(16) << "data" << u32(data.size()) << data;
  return path;
}

// Gathers frames on the capture's side and lets the test wait for them and look through them. The
// sink holds a bare pointer to this object, so a stream must be stopped before it goes.
struct Frames {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<contracts::Frame> frames;
  ports::FrameSink Sink() {
    return [this](contracts::Frame f) {
      {
        std::lock_guard lock(mu);
        frames.push_back(std::move(f));
      }
      cv.notify_all();
    };
  }
  // Waits until some frame holds a sample above the level; the largest sample seen then.
  float WaitAbove(float level) {
    std::unique_lock lock(mu);
    float best = 0;
    // After 20 seconds it gives up and returns the best so far, so a silent capture shows up in
    // the caller's checks and does not hang the test.
    cv.wait_for(lock, 20s, [&] {
      for (const auto& f : frames) {
        for (float s : f.Samples) best = std::max(best, s);
      }
      return best > level;
    });
    return best;
  }
  // The median of the samples above the level.
  float MedianAbove(float level) {
    std::lock_guard lock(mu);
    std::vector<float> above;
    for (const auto& f : frames) {
      for (float s : f.Samples) {
        if (s > level) above.push_back(s);
      }
    }
    if (above.empty()) return 0;
    // The median is little moved by ringing at the edges, which would decide a maximum.
    // nth_element puts just the middle value in its place; with an even count, such as 4, index 2
    // is the upper of the two middle ones.
    std::nth_element(above.begin(), above.begin() + above.size() / 2, above.end());
    return above[above.size() / 2];
  }
  std::vector<contracts::Frame> Take() {
    std::lock_guard lock(mu);
    // A copy, so the caller can go through it without the lock while frames may still arrive.
    return frames;
  }
};

// Writes the observed steps down in order, so the tests can compare the path a start or stop took
// through the device.
class Recorder : public ports::Diagnostics {
 public:
  void Observe(const ports::Diagnostic& d) override {
    std::lock_guard lock(mu_);
    seen_.push_back(d);
  }
  std::vector<std::string> Stages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // A step that went well is its bare stage name; a failed one has its code added, as in
    // "audio_device_select=DEVICE_UNAVAILABLE".
    for (const auto& d : seen_) out.push_back(d.Stage + (d.Failure.empty() ? "" : "=" + d.Failure.Text()));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<ports::Diagnostic> seen_;
};

// Gives each test its own sound server and points the client library at it through the
// environment.
class Mic : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    ASSERT_TRUE(pulse_.Ready()) << pulse_.Log();
    ::putenv(const_cast<char*>(server_.c_str()));
  }
  void TearDown() override { ::unsetenv("PULSE_SERVER"); }
  ports::Identity Id() {
    ports::Identity id;
    id.SessionID = "s1";
    return id;
  }
  PulseServer pulse_;
  // putenv keeps the pointer and makes no copy, so the text has to live as long as the variable is
  // set. As a member it outlasts TearDown, which unsets the variable; it is declared after pulse_,
  // which it is read from.
  std::string server_ = pulse_.ServerVariable();
  platform::testing::TempDir dir_;
};

std::string CodeAndDetail(const support::Err& err) { return support::MessageOf(err); }

TEST_F(Mic, CapturesTheDefaultSourceWithTheGainAndNumbersItsFrames) {
  Microphone mic;
  auto recorder = std::make_shared<Recorder>();
  mic.SetDiagnostics(recorder);
  mic.SetGain(6);
  Frames got;
  auto stream = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(stream) << CodeAndDetail(stream.error());
  ASSERT_EQ(pulse_.Play(ConstantWave(dir_.Path(), "third.wav", 0.3, 1.5)), 0);
  // 0.3 at +6 dB (a factor of about 1.9953) is about 0.599 (the resampler rings at the edges).
  got.WaitAbove(0.55f);
  EXPECT_NEAR(got.MedianAbove(0.4f), 0.5986f, 0.01f);
  ASSERT_EQ(pulse_.Play(ConstantWave(dir_.Path(), "loud.wav", 0.6, 1.0)), 0);
  got.WaitAbove(0.99f);
  // The clamp gives exactly 1.0, so no tolerance is needed: 0.6 at this gain would be about 1.197.
  EXPECT_EQ(got.MedianAbove(0.9f), 1.0f);
  EXPECT_EQ((*stream)->Stop(), nullptr);
  // The second Stop gives the stored result and, as the stage list below shows, no second
  // audio_stop.
  EXPECT_EQ((*stream)->Stop(), nullptr);
  const std::vector<contracts::Frame> frames = got.Take();
  ASSERT_FALSE(frames.empty());
  uint64_t offset = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].Sequence, i);
    // Each frame must begin where the sizes of the earlier ones add up to, so a lost or repeated
    // sample would show.
    EXPECT_EQ(frames[i].SampleOffset, offset);
    EXPECT_EQ(frames[i].SampleRate, 16000u);
    EXPECT_EQ(frames[i].Channels, 1u);
    EXPECT_EQ(frames[i].Identity.SessionID, "s1");
    EXPECT_FALSE(frames[i].Discontinuity);
    offset += frames[i].Samples.size();
  }
  // 20 ms periods.
  EXPECT_EQ(frames[frames.size() / 2].Samples.size(), 320u);
  // There is no audio_device_select here, because an empty selection without reuse is opened
  // without a lookup.
  EXPECT_EQ(recorder->Stages(), (std::vector<std::string>{"audio_device_wait", "audio_context_init",
                                                          "audio_device_init", "audio_device_start", "audio_stop"}));
}

TEST_F(Mic, DevicesListTheMonitorAndASelectionMustBePresent) {
  auto devices = Devices();
  ASSERT_TRUE(devices) << CodeAndDetail(devices.error());
  const Device* monitor = nullptr;
  for (const Device& d : *devices) {
    if (d.Name.find("Monitor of") != std::string::npos) monitor = &d;
  }
  ASSERT_NE(monitor, nullptr);
  EXPECT_TRUE(monitor->Default);
  ASSERT_FALSE(monitor->ID.empty());
  EXPECT_EQ(monitor->ID.find_first_not_of("0123456789abcdef"), std::string::npos) << monitor->ID;
  EXPECT_NE(monitor->ID.substr(monitor->ID.size() - 2), "00");

  Microphone mic;
  auto recorder = std::make_shared<Recorder>();
  mic.SetDiagnostics(recorder);
  // Well formed as an ID, but not one a device here is expected to have.
  mic.Select("00ff");
  Frames got;
  auto missing = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeAndDetail(missing.error()), "DEVICE_UNAVAILABLE: selected microphone missing");
  // The closing audio_stop belongs to the audio context, which was already open when the lookup
  // failed.
  EXPECT_EQ(recorder->Stages(), (std::vector<std::string>{"audio_device_wait", "audio_context_init",
                                                          "audio_device_select=DEVICE_UNAVAILABLE", "audio_stop"}));
  // The same Microphone recovers: a failed start has released the gate and left no device behind.
  mic.Select(monitor->ID);
  auto named = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(named) << CodeAndDetail(named.error());
  EXPECT_EQ((*named)->Stop(), nullptr);
}

TEST_F(Mic, ReuseKeepsTheStoppedDeviceUntilAResetOrAnotherSelection) {
  Microphone mic(nullptr, true);
  auto recorder = std::make_shared<Recorder>();
  mic.SetDiagnostics(recorder);
  Frames got;
  // Each round ends with a stop, which puts the device into the idle place for the round after it.
  for (int round = 0; round < 2; ++round) {
    auto stream = mic.Start(Context::Background(), Id(), got.Sink());
    ASSERT_TRUE(stream) << CodeAndDetail(stream.error());
    EXPECT_EQ((*stream)->Stop(), nullptr);
  }
  const std::vector<std::string> stages = recorder->Stages();
  // The second round looks the default up again to confirm that it is still the kept device, then
  // goes straight to the start with no new context or device.
  EXPECT_EQ(stages, (std::vector<std::string>{"audio_device_wait", "audio_context_init", "audio_device_select",
                                              "audio_device_init", "audio_device_start", "audio_stop",
                                              "audio_device_wait", "audio_device_select", "audio_device_reuse",
                                              "audio_device_start", "audio_stop"}));
  // A reset drops the kept device; the next start opens a new one.
  mic.Reset();
  recorder->Clear();
  auto fresh = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(fresh);
  // Entry 0 is the wait for the gate. With nothing kept, the next step is a new context rather
  // than a lookup for the idle device.
  EXPECT_EQ(recorder->Stages().at(1), "audio_context_init");
  EXPECT_EQ((*fresh)->Stop(), nullptr);
  // Selecting the ID in use changes nothing; the kept device is used again.
  mic.Select("");
  recorder->Clear();
  auto again = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(again);
  // Entries 0 and 1 are the wait and the lookup, so the reuse comes third.
  EXPECT_EQ(recorder->Stages().at(2), "audio_device_reuse");
  // Close stops the running stream; its Stop afterwards gives that stop's result.
  mic.Close();
  // The lease was already stopped by Close, so this takes the gate, finds the stored result and
  // returns it.
  EXPECT_EQ((*again)->Stop(), nullptr);
  auto closed = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_FALSE(closed);
  EXPECT_EQ(CodeAndDetail(closed.error()), "CANCELLED: microphone closed");
}

class Refusing : public Permission {
 public:
  bool MicrophoneAuthorized() override { return false; }
};

TEST_F(Mic, RefusedPermissionAndCancelledTokensStartNothing) {
  Frames got;
  Microphone refused(std::make_shared<Refusing>());
  auto no = refused.Start(Context::Background(), Id(), got.Sink());
  ASSERT_FALSE(no);
  EXPECT_EQ(CodeAndDetail(no.error()), "PERMISSION_DENIED: microphone");
  Microphone mic;
  auto [ctx, cancel] = support::WithCancel(Context::Background());
  // Cancelled before the start, so Start returns at its first check and does not come to the gate
  // or the device.
  cancel();
  auto cancelled = mic.Start(ctx, Id(), got.Sink());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(support::IsCancelled(cancelled.error()));
}

TEST_F(Mic, ADeviceThatStopsByItselfHandsOverOneEmptyDiscontinuityFrame) {
  Microphone mic(nullptr, true);
  Frames got;
  auto stream = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(stream) << CodeAndDetail(stream.error());
  ASSERT_EQ(pulse_.Play(ConstantWave(dir_.Path(), "some.wav", 0.3, 0.5)), 0);
  // Sound has to arrive first, so that the suspend hits a capture known to be running.
  got.WaitAbove(0.2f);
  // The server suspends the source under the running capture, as when a device goes away.
  ASSERT_EQ(pulse_.Run(std::string("pactl suspend-sink ") + PulseServer::kSink + " 1"), 0);
  {
    std::unique_lock lock(got.mu);
    // The outcome of the wait is not looked at here; if the frame never came, the count below
    // would be 0 and fail.
    got.cv.wait_for(lock, 20s, [&] { return !got.frames.empty() && got.frames.back().Discontinuity; });
  }
  (*stream)->Stop();
  const std::vector<contracts::Frame> frames = got.Take();
  ASSERT_FALSE(frames.empty());
  int discontinuities = 0;
  for (const auto& f : frames) discontinuities += f.Discontinuity ? 1 : 0;
  // Counted after Stop, so an extra frame caused by the stop itself would be found as well.
  EXPECT_EQ(discontinuities, 1);
  EXPECT_TRUE(frames.back().Discontinuity);
  EXPECT_TRUE(frames.back().Samples.empty());
  // The discontinuity frame takes the next number like the others, so the last of 50 frames has
  // number 49.
  EXPECT_EQ(frames.back().Sequence, frames.size() - 1);
}

// Every source goes away under the running capture (the only sink and its monitor unloaded):
// the server kills the stream, which hands over one empty discontinuity frame and stops at
// once; with nothing left, the next start finds no device, and no refusal is claimed.
TEST_F(Mic, EverySourceGoingAwayEndsTheCaptureAndTheNextStartFindsNoDevice) {
  Microphone mic;
  Frames got;
  auto stream = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_TRUE(stream) << CodeAndDetail(stream.error());
  ASSERT_EQ(pulse_.Play(ConstantWave(dir_.Path(), "some.wav", 0.3, 0.5)), 0);
  got.WaitAbove(0.2f);
  ASSERT_EQ(pulse_.Run("pactl unload-module module-null-sink"), 0);
  {
    std::unique_lock lock(got.mu);
    EXPECT_TRUE(got.cv.wait_for(lock, 20s, [&] { return !got.frames.empty() && got.frames.back().Discontinuity; }));
  }
  // Stopping a stream that the server has already ended still counts as a success.
  EXPECT_EQ((*stream)->Stop(), nullptr);
  const std::vector<contracts::Frame> frames = got.Take();
  int discontinuities = 0;
  for (const auto& f : frames) discontinuities += f.Discontinuity ? 1 : 0;
  EXPECT_EQ(discontinuities, 1);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.back().Samples.empty());

  auto devices = Devices();
  // Listing must succeed with no source left; what may not be there is a default device.
  ASSERT_TRUE(devices) << CodeAndDetail(devices.error());
  for (const Device& d : *devices) EXPECT_FALSE(d.Default) << d.Name;
  auto none = mic.Start(Context::Background(), Id(), got.Sink());
  ASSERT_FALSE(none);
  // Just the code is compared, since the detail names whichever step failed.
  EXPECT_EQ(domain::CodeOf(none.error()), ErrorCode::kDeviceUnavailable) << CodeAndDetail(none.error());
}

// No server is started and the socket path leads to nothing. The audio context is still created;
// the failure comes when the device is opened, as an empty selection without reuse skips the
// enumeration.
TEST(MicWithoutServer, StartFailsToInitialiseTheDevice) {
  platform::testing::TempDir dir;
  const std::string server = "PULSE_SERVER=unix:" + dir.Path() + "/none";
  ::putenv(const_cast<char*>(server.c_str()));
  Microphone mic;
  Frames got;
  auto r = mic.Start(Context::Background(), ports::Identity{}, got.Sink());
  ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeAndDetail(r.error()), "DEVICE_UNAVAILABLE: device init");
}

TEST_F(Mic, ResetCaptureActsOnlyOnAStoppedDeviceAndEmptiesItsBuffer) {
  auto context = platform::audio::CaptureContext::Create();
  ASSERT_TRUE(context);
  std::atomic<int> periods{0};
  // Goes to the platform layer directly, below Microphone. The counter is atomic because the data
  // callback raises it while the test reads it.
  auto device = platform::audio::CaptureDevice::Open(**context, "", {[&](const float*, uint32_t) { ++periods; }, {}});
  ASSERT_TRUE(device) << support::MessageOf(device.error());
  ASSERT_EQ((*device)->Start(), nullptr);
  // Waits for three periods, so the device is surely running when the reset is tried.
  testsupport::Eventually([&] { return periods >= 3; }, testsupport::kWaitBound, 10ms);
  // A running device refuses the reset, which is why NativeCapture::Stop asks for it after the
  // device has stopped.
  const support::Err running = (*device)->ResetCapture();
  ASSERT_NE(running, nullptr);
  EXPECT_NE(support::MessageOf(running).find("Invalid operation"), std::string::npos) << support::MessageOf(running);
  ASSERT_EQ((*device)->Stop(), nullptr);
  EXPECT_EQ((*device)->ResetCapture(), nullptr);
  // Nothing is left over that a next start could hand out as old sound.
  EXPECT_EQ((*device)->BufferedFrames(), 0u);
}

}  // namespace
}  // namespace tovami::audio
