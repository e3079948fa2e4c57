/*
 * Checks that scaling to the same size gives opaque pixels back, and that the icon read through a
 * tray watcher lies within 1 per channel of what a Python script computes from the same mark. The
 * second test runs the App's loop on the test's own thread while a driver thread plays the panel,
 * so the driver reaches the tray, the recorded clicks and the App's state through RunOnMain.
 */
#include "desktop/bootstrap/tray_icon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/app/app.h"
#include "platform/app/png.h"
#include "platform/app/tray.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/sni_watcher.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;

using tovami::testsupport::Eventually;

// The NumPy reference's icon, straight RGBA.
std::vector<std::uint8_t> Reference(bool recording) {
  platform::testing::TempDir dir;
  auto mark = platform::app::DecodePng(TrayMarkPNG());
  EXPECT_TRUE(mark);
  // Raw RGBA bytes with no size beside them; the script's arguments are just this path, the output
  // path and 1 or 0 for the badge.
  std::ofstream(dir.Path() + "/mark", std::ios::binary)
      .write(reinterpret_cast<const char*>(mark->Pixels.data()), std::streamsize(mark->Pixels.size()));
  const std::string command = std::string("'") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                              "/desktop/bootstrap/tray_icon_reference.py' '" + dir.Path() + "/mark' '" + dir.Path() +
                              "/icon' " + (recording ? "1" : "0");
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string icon = testsupport::ReadFile(dir.Path() + "/icon");
  return std::vector<std::uint8_t>(icon.begin(), icon.end());
}

int MaxDifference(const platform::testing::TrayPixmap& got, const std::vector<std::uint8_t>& want) {
  // 1000 is beyond any real channel difference, which is at most 255, so a wrong size or length
  // fails the callers' limit of 1.
  if (got.Width != 32 || got.Height != 32 || got.Argb.size() != want.size()) return 1000;
  int worst = 0;
  for (std::size_t i = 0; i < want.size(); i += 4) {
    const int argb[4] = {got.Argb[i + 1], got.Argb[i + 2], got.Argb[i + 3], got.Argb[i]};  // as RGBA
    for (int c = 0; c < 4; ++c) {
      // A fully transparent pixel has no colour to compare.
      if (c < 3 && want[i + 3] == 0 && argb[3] == 0) continue;
      worst = std::max(worst, std::abs(argb[c] - int(want[i + std::size_t(c)])));
    }
  }
  return worst;
}

TEST(TrayIcon, ScalingToTheSameSizeKeepsThePixels) {
  auto mark = platform::app::DecodePng(TrayMarkPNG());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Width, 128);
  auto same = ScaleCatmullRom(mark->Pixels, 128, 128, true, 128, 128);
  for (std::size_t i = 0; i < same.Pixels.size(); i += 4) {
    // Premultiplying can change a colour wherever alpha is below 255, so only opaque pixels are
    // compared with the straight source.
    if (mark->Pixels[i + 3] != 255) continue;
    ASSERT_EQ(same.Pixels[i], mark->Pixels[i]) << i;
    ASSERT_EQ(same.Pixels[i + 3], 255);
  }
}

TEST(TrayIcon, TheItemShowsTheIconWithAndWithoutTheBadgeAndTogglesOnClicks) {
  auto vd = platform::desktop::testing::VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  platform::app::AppOptions o;
  o.RegisterScheme = false;
  auto app = platform::app::Application::Create(o);
  ASSERT_TRUE(app);
  auto& a = **app;
  std::unique_ptr<platform::app::Tray> tray;
  std::vector<std::pair<std::string, platform::app::Point>> clicks;
  // Run holds this thread until Quit, so the steps need a thread of their own.
  std::thread driver([&] {
    // The tray comes first: the watcher that appears later is registered with again.
    a.RunOnMain([&] {
      auto t = platform::app::Tray::Create(a, "tovami", WindowsTrayIcon(false), "Tovami");
      ASSERT_TRUE(t) << support::MessageOf(t.error());
      tray = std::move(*t);
      tray->OnActivate([&](platform::app::Point p) { clicks.push_back({"click", p}); });
      tray->OnSecondaryActivate([&](platform::app::Point p) { clicks.push_back({"right", p}); });
    });
    std::string service;
    // The name is used right after this, which relies on RunOnMain finishing the step before it
    // returns.
    a.RunOnMain([&] { service = tray->Service(); });
    // Each watcher goes at the end of its round, so the next one lists the item only if the tray
    // registers anew; the list must hold this one service and nothing else.
    for (int round = 0; round < 2; ++round) {
      platform::testing::SniWatcher watcher;
      ASSERT_TRUE(watcher.Ready());
      ASSERT_TRUE(Eventually([&] { return watcher.Items() == std::vector<std::string>{service}; })) << round;
    }
    platform::testing::SniWatcher watcher;
    ASSERT_TRUE(watcher.Ready());
    ASSERT_TRUE(Eventually([&] { return !watcher.Items().empty(); }));
    EXPECT_EQ(*watcher.ToolTipTitle(service), "Tovami");
    auto plain = watcher.IconPixmap(service);
    ASSERT_TRUE(plain) << support::MessageOf(plain.error());
    ASSERT_EQ(plain->size(), 1u);
    // A difference of 1 leaves room for rounding between the two computations.
    EXPECT_LE(MaxDifference((*plain)[0], Reference(false)), 1);

    a.RunOnMain([&] { EXPECT_EQ(tray->SetIcon(WindowsTrayIcon(true)), nullptr); });
    auto badge = watcher.IconPixmap(service);
    ASSERT_TRUE(badge && badge->size() == 1u);
    EXPECT_LE(MaxDifference((*badge)[0], Reference(true)), 1);
    EXPECT_NE((*badge)[0].Argb, (*plain)[0].Argb);

    // A bare screen has no panel: where the icon sits is a guess until it is clicked.
    a.RunOnMain([&] { EXPECT_FALSE(a.TrayPlaceKnown()); });
    EXPECT_EQ(watcher.Call(service, "Activate", 1200, 790), nullptr);
    EXPECT_EQ(watcher.Call(service, "SecondaryActivate", 0, 0), nullptr);
    // The list of clicks has no lock, so even its size is read on the main thread.
    ASSERT_TRUE(Eventually([&] {
      std::size_t n = 0;
      a.RunOnMain([&] { n = clicks.size(); });
      return n == 2;
    }));
    a.RunOnMain([&] {
      EXPECT_EQ(clicks[0].first, "click");
      EXPECT_EQ(clicks[0].second, (platform::app::Point{1200, 790}));
      EXPECT_EQ(clicks[1].first, "right");
      // The activation point anchors the flyouts.
      EXPECT_EQ(a.TrayBounds(), (platform::app::Rect{1188, 778, 24, 24}));
      EXPECT_TRUE(a.TrayPlaceKnown());
      // The tray was created with the App, so it is destroyed on the main thread before Quit ends
      // the loop.
      tray.reset();
      a.Quit();
    });
  });
  a.Run();
  driver.join();
}

}  // namespace
}  // namespace tovami::bootstrap
