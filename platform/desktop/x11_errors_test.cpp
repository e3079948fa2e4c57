// GoogleTest before the X headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <signal.h>

#include "platform/desktop/x11_errors.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/pointer.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

namespace tovami::platform::desktop {
namespace {

using namespace std::chrono_literals;

using tovami::testsupport::Eventually;

std::atomic<int> g_reports{0};

// The X server dies under connections read on threads of their own (the key hook, the button
// hook, the shortcuts) and under connections used from this thread (key injection, the
// desktop): each reports the loss and none ends the process, as Xlib's default would from
// whichever thread met it first. Calls fail at once, and everything closes.
TEST(ServerLoss, EveryConnectionReportsItAndNoneEndsTheProcess) {
  // As the program does: a write to the dead server fails instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  auto vd = testing::VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  ASSERT_GT(vd->ServerPid(), 0);
  g_reports = 0;
  SetServerLostHandler([] { g_reports++; });
  auto keys = KeyHook::Start([](std::uint32_t, bool, bool) {});
  ASSERT_TRUE(keys) << support::MessageOf(keys.error());
  auto buttons = ButtonHook::Start([] {});
  ASSERT_TRUE(buttons) << support::MessageOf(buttons.error());
  auto hotkeys = Hotkeys::Open([](std::function<void()> fn) { fn(); });
  ASSERT_TRUE(hotkeys) << support::MessageOf(hotkeys.error());
  ASSERT_EQ((*hotkeys)->Register("Escape", "Escape", [] {}), nullptr);
  auto keyboard = Keyboard::Open();
  ASSERT_TRUE(keyboard) << support::MessageOf(keyboard.error());
  auto desktop = OpenDesktop();
  ASSERT_TRUE(desktop) << support::MessageOf(desktop.error());
  EXPECT_EQ((*desktop)->Foreground(), 0u);  // a bare desktop: nothing in front

  ASSERT_EQ(kill(vd->ServerPid(), SIGKILL), 0);
  // The three readers meet the loss on their own threads.
  EXPECT_TRUE(Eventually([] { return g_reports >= 3; }, 60s)) << g_reports;
  // This thread's connections meet it at their next call, which fails.
  EXPECT_FALSE((*keyboard)->Send({{XK_a, true}, {XK_a, false}}));
  EXPECT_EQ((*desktop)->Foreground(), 0u);
  EXPECT_TRUE((*keyboard)->HeldKeysyms().empty());
  EXPECT_GE(g_reports, 5);
  EXPECT_NE((*hotkeys)->Register("Escape", "Escape", [] {}), nullptr);

  // Each closes on another thread than the one that met its loss, without waiting on the
  // connection Xlib keeps locked for that thread.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  std::thread([closed, k = std::move(*keys), b = std::move(*buttons), h = std::move(*hotkeys),
               kb = std::move(*keyboard), d = std::move(*desktop)]() mutable {
    k.reset();
    b.reset();
    h.reset();
    kb.reset();
    d.reset();
    closed->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  SetServerLostHandler(nullptr);
}

}  // namespace
}  // namespace tovami::platform::desktop
