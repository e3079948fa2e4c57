#include "desktop/bootstrap/linux_platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/infrastructure/windows/capture.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/pulse_server.h"

namespace tovami::bootstrap {
namespace {

using platform::desktop::testing::VirtualDesktop;
using platform::testing::PulseServer;

TEST(LinuxPlatformRules, DeliveryIsClipboardOrAutomatic) {
  EXPECT_TRUE(ClipboardDelivery("clipboard"));
  for (const char* word : {"automatic", "", "Clipboard", "paste"}) EXPECT_FALSE(ClipboardDelivery(word)) << word;
}

TEST(LinuxPlatform, ConsentsAndDevicesOfARealDesktop) {
  auto vd = VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  PulseServer pulse;
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  std::string server = pulse.ServerVariable();
  ::putenv(server.data());

  LinuxPlatform platform({});
  EXPECT_EQ(platform.Microphone(), "granted");
  EXPECT_TRUE(platform.MicrophoneAuthorized());
  EXPECT_EQ(platform.InputMonitoring(), "granted");
  EXPECT_EQ(platform.ScreenRecording(), "granted");
  EXPECT_EQ(platform.AppBundle(), "");
  EXPECT_FALSE(platform.SettingsWindow().Running);

  auto devices = platform.Devices();
  ASSERT_TRUE(devices) << support::MessageOf(devices.error());
  ASSERT_FALSE(devices->empty());
  int defaults = 0;
  for (const auto& d : *devices) {
    EXPECT_FALSE(d.ID.empty());
    defaults += d.Default ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);

  // The request enables the accessibility bus, which is what the consent reads. The bus is
  // started on this first request, which a loaded machine may take longer for than one read
  // waits; the request still reaches it, as the permission poll finds.
  platform.RequestAccessibility();
  std::string accessibility;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       (accessibility = platform.Accessibility()) != "granted" && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(accessibility, "granted");

  auto targets = platform.NewTargets([] { return std::string("clipboard"); }, {});
  EXPECT_NE(targets, nullptr);

  // Every source gone, and then no sound server at all: a missing device, never a refusal, so
  // the permission poll leaves the consent granted and the capture's start tells what is missing.
  ASSERT_EQ(pulse.Run("pactl unload-module module-null-sink"), 0);
  EXPECT_EQ(platform.Microphone(), "granted");
  EXPECT_TRUE(platform.MicrophoneAuthorized());
  const std::string none = "PULSE_SERVER=unix:" + vd->RuntimeDir() + "/no-server";
  ::putenv(const_cast<char*>(none.c_str()));
  EXPECT_TRUE(platform.MicrophoneAuthorized());
  EXPECT_EQ(platform.Microphone(), "granted");
  EXPECT_TRUE(PlatformPermission(platform).MicrophoneAuthorized());
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace tovami::bootstrap
