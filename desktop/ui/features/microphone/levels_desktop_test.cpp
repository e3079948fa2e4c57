// The microphone section's 24 level bars in a real toolkit window, over the level monitor and
// the real microphone of a private sound server: a tone played into the "mic" null sink raises
// the drawn bars, which lie flat while the sink is silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/level_monitor.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/ui/features/testing/app_on_desktop.h"
#include "desktop/ui/features/testing/desktop.h"
#include "desktop/ui/features/testing/recording.h"
#include "desktop/ui/shared/kit/kit.h"
#include "desktop/ui/shared/kit/marks.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/app/app.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/testing/pulse_server.h"
#include "platform/ui/gtk_host.h"

namespace tovami::ui::microphone {
namespace {

using namespace std::chrono_literals;
namespace app = platform::app;
using platform::testing::PulseServer;

// The tallest run of ink in any column of `box` in a binary PPM of the window; -1 when the
// picture cannot be read.
int TallestBar(const std::string& ppm, platform::ui::Rect box) {
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Skips the single whitespace byte that ends the header, so the read below starts at the first
  // pixel.
  in.get();
  // Only three-channel pictures with one byte per sample fit the index arithmetic below.
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255) return -1;
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
  // A file cut short counts as unreadable, so a half-written picture is not measured.
  if (!in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()))) return -1;
  int tallest = 0;
  // The box is clamped to the picture to keep the index in range. A box at x 97.5 and 165 wide
  // covers columns 97 to 261.
  for (int x = std::max(0, static_cast<int>(box.x)); x < std::min(w, static_cast<int>(box.x + box.w)); ++x) {
    int ink = 0;
    for (int y = std::max(0, static_cast<int>(box.y)); y < std::min(h, static_cast<int>(box.y + box.h)); ++y) {
      const unsigned char* p = &px[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
      // The sum is below 384 when the mean of the three channels is below 128.
      if (p[0] + p[1] + p[2] < 3 * 128) ++ink;  // the Text colour on the light canvas
    }
    tallest = std::max(tallest, ink);
  }
  return tallest;
}

using features::testing::Eventually;

class LevelsOnDesktop : public features::testing::AppOnDesktop {};

TEST_P(LevelsOnDesktop, BarsFollowAToneInTheMicSink) {
  PulseServer pulse(PulseServer::Sinks::kSpeakerAndMic);
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  // putenv keeps a pointer to this text and makes no copy, so the string must live until the
  // variable is unset at the end.
  const std::string server = pulse.ServerVariable();
  ::putenv(const_cast<char*>(server.c_str()));
  const std::string tone = dir_.Path() + "/tone.wav";
  // Writes a four-second 440 Hz tone, long enough to take pictures while it plays.
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 1 '" + tone + "' synth 4 sine 440 vol 0.9 2>/dev/null").c_str()), 0);

  app::Application& a = App();

  // Shared by the monitor, which gets it by reference, and the draw callback, which reads
  // MonitorLevels from it.
  runtime::State state;
  state.Permissions.Microphone = "granted";
  state.Dictation.State = domain::SessionState::kIdle;
  std::vector<std::thread> jobs;  // touched on the UI thread only
  std::unique_ptr<bootstrap::LevelMonitor> monitor;
  platform::ui::Rect bars{};
  std::uint64_t xid = 0;
  const std::string shot = dir_.Path() + "/window.ppm";
  // A failed capture gives -1, which the checks below take as neither flat nor raised, so they try
  // again.
  const auto tallest = [&] {
    if (vd_->Run({"import", "-window", std::to_string(xid), "-depth", "8", shot}) != 0) return -1;
    return TallestBar(shot, bars);
  };

  const auto steps = [&] {
    a.RunOnMain([&] {
      OpenWindow("Microphone", 360, 160, [&](platform::ui::Frame& f) {
        const theme::Tokens t = theme::Apply(f);
        f.Root().Background(t.Canvas).Padding(16).Gap(10).AlignItems(platform::ui::Align::Center).Children([&] {
          f.Key("bars");
          kit::LevelBars(f, state.MonitorLevels, 24, 4, 36, 3, t.Text);
        });
      });
      bootstrap::LevelMonitor::Options mo;
      mo.Microphone = std::make_shared<audio::Microphone>();
      mo.NewID = [] { return std::string("meter-1"); };
      // Each job gets its own thread, kept in jobs so that the clean-up can join it.
      mo.RunResource = [&](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
      monitor = std::make_unique<bootstrap::LevelMonitor>(
          std::move(mo), [&a, this](std::function<void()> fn) {
            // The monitor's callbacks are moved to the UI thread, and each is followed by a redraw
            // so that new levels reach the screen.
            a.Post([this, fn = std::move(fn)] {
              fn();
              if (host_) host_->Redraw();
            });
          },
          state);
      xid = window_->Xid();
      monitor->Start(false);
    });
    ASSERT_TRUE(OnMain([&] { return monitor->Running(); }));
    ASSERT_TRUE(Eventually([&] {
      return OnMain([&] {
        const platform::ui::ElementInfo* e = host_->Surface().FindKey("bars");
        // Waits until the bars are laid out and at least ten levels have come in, then copies the
        // bounds for cropping the pictures.
        if (e == nullptr || state.MonitorLevels.size() < 10) return false;
        bars = e->bounds;
        return true;
      });
    }));
    // 24 bars of 4 with 23 gaps of 3 make 96 + 69 = 165.
    EXPECT_EQ(bars.w, 165);
    EXPECT_EQ(bars.h, 36);
    // Silence: every bar a dot of its width.
    int flat = -1;
    // A dot is 4 high, and the limit of 6 leaves some slack. Assigning inside the condition keeps
    // the last height for the failure message.
    ASSERT_TRUE(Eventually([&] { return (flat = tallest()) >= 0 && flat <= 6; })) << flat;

    // Playing takes as long as the tone, so it runs on its own thread while the bars are watched.
    std::thread play([&] { (void)pulse.Run("paplay --device=" + std::string(PulseServer::kMic) + " '" + tone + "'"); });
    int raised = -1;
    // EXPECT and not ASSERT: returning here would destroy play before its join, which ends the
    // program.
    EXPECT_TRUE(Eventually([&] { return (raised = tallest()) >= 20; })) << raised;
    play.join();
    // The tone over, the bars fall back.
    EXPECT_TRUE(Eventually([&] { return (flat = tallest()) >= 0 && flat <= 6; })) << flat;
  };
  // The monitor is stopped before the joins so that its jobs can end, and destroyed after them so
  // that no job outlives it. It is null if the steps failed before creating it.
  Drive(steps, [&] {
    if (monitor) monitor->Stop();
    for (std::thread& t : jobs) t.join();
    monitor.reset();
  });
  ::unsetenv("PULSE_SERVER");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, LevelsOnDesktop, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::ui::microphone
