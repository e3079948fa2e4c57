#include "platform/desktop/hotkeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

namespace tovami::platform::desktop {
namespace {

using namespace std::chrono_literals;

using tovami::testsupport::Eventually;

TEST(Hotkeys, AGrabbedKeyCallsThroughThePostFunction) {
  auto vd = testing::VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  std::atomic<int> posted{0}, escapes{0}, pastes{0};
  auto hotkeys = Hotkeys::Open([&](std::function<void()> fn) {
    posted++;
    fn();
  });
  ASSERT_TRUE(hotkeys) << support::MessageOf(hotkeys.error());
  auto& h = **hotkeys;
  ASSERT_EQ(h.Register("Escape", "Escape", [&] { escapes++; }), nullptr);
  ASSERT_EQ(h.Register("clipboard", "Ctrl+Shift+V", [&] { pastes++; }), nullptr);
  EXPECT_NE(h.Register("bad", "Hyper+Nothing", [] {}), nullptr);
  EXPECT_NE(h.Register("bad", "NoSuchKey", [] {}), nullptr);
  EXPECT_TRUE(h.Registered("Escape"));

  ASSERT_EQ(vd->Run({"xdotool", "key", "Escape"}), 0);
  EXPECT_TRUE(Eventually([&] { return escapes == 1; }));
  // Caps Lock on still matches.
  ASSERT_EQ(vd->Run({"xdotool", "key", "Caps_Lock", "ctrl+shift+v", "Caps_Lock"}), 0);
  EXPECT_TRUE(Eventually([&] { return pastes == 1; }));
  EXPECT_EQ(posted, 2);

  h.Unregister("Escape");
  EXPECT_FALSE(h.Registered("Escape"));
  ASSERT_EQ(vd->Run({"xdotool", "key", "Escape", "ctrl+shift+v"}), 0);
  EXPECT_TRUE(Eventually([&] { return pastes == 2; }));
  EXPECT_EQ(escapes, 1);
}

}  // namespace
}  // namespace tovami::platform::desktop
