/*
 * Checks the shell's rules for addresses, placement and window options as plain functions, then
 * its real windows on a test desktop. The window tests pass their steps to Drive, which runs them
 * on a second thread while the test's own thread runs the UI loop, and quits the shell when they
 * end. Steps reach shell state through On or RunOnMain, which run code on the UI thread. What
 * reaches the screen later, or comes from another process, is polled with Eventually.
 */
#include "desktop/bootstrap/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/bootstrap/shell_test_fixture.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "testsupport/wait.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using platform::app::Rect;

using tovami::testsupport::Eventually;

// The scheme matches in either case and needs its colon, but not the slashes: "tovami:" passes and
// "tovami" does not. "feedback" has to be the whole word, ended by the end of the text, a slash or
// a question mark, so "feedbacks" is an app address but not a feedback one.
TEST(ShellRules, AppAndFeedbackAddresses) {
  struct Case {
    const char* text;
    bool app, feedback;
  } cases[] = {
      {"tovami://feedback", true, true},   {"TOVAMI:feedback?from=ime", true, true},
      {"tovami://Feedback/x", true, true}, {"tovami://open", true, false},
      {"tovami:", true, false},            {"tovami://feedbacks", true, false},
      {"https://feedback", false, false},  {"tovami", false, false},
      {"xtovami://feedback", false, false},
  };
  for (const auto& c : cases) {
    // The address is printed on failure, since the loop goes on and the line number alone wouldn't
    // tell which row failed.
    EXPECT_EQ(IsAppUrl(c.text), c.app) << c.text;
    EXPECT_EQ(IsFeedbackUrl(c.text), c.feedback) << c.text;
  }
}

TEST(ShellRules, PlacesAndTemplates) {
  // Centred across: (1920 - 720) / 2 = 600. At the bottom: 1040 - 180 = 860.
  EXPECT_EQ(OverlayBounds({0, 0, 1920, 1040}), (Rect{600, 860, 720, 180}));
  // A work area that doesn't start at the origin, as on a second monitor: 1920 + (1280 - 720) / 2
  // = 2200 and 30 + 770 - 180 = 620. Leaving out either offset would put the overlay on the wrong
  // screen or at the wrong height.
  EXPECT_EQ(OverlayBounds({1920, 30, 1280, 770}), (Rect{2200, 620, 720, 180}));
  // A panel at the top of the screen puts the icon above the middle; at the bottom, below.
  EXPECT_FALSE(TrayHintBelow({1900, 0, 24, 30}, {0, 30, 1920, 1050}));
  // The icon's middle is 1040 + 20 = 1060, past the work area's middle at 520. In the case before,
  // 15 lies above 555.
  EXPECT_TRUE(TrayHintBelow({1900, 1040, 24, 40}, {0, 0, 1920, 1040}));

  auto overlay = WindowTemplate(WindowKind::kOverlay, "t");
  EXPECT_EQ(overlay.Kind, platform::app::WindowKind::kOverlay);
  // Packs both sizes into one number: 720 * 1000 + 180.
  EXPECT_EQ(overlay.Width * 1000 + overlay.Height, 720180);
  EXPECT_TRUE(overlay.ClickThrough && overlay.AllDesktops && overlay.AlwaysOnTop && overlay.SkipTaskbar);
  EXPECT_FALSE(overlay.Focusable || overlay.Resizable);
  auto settings = WindowTemplate(WindowKind::kSettings, "t");
  EXPECT_EQ(std::vector<int>({settings.Width, settings.Height, settings.MinWidth, settings.MinHeight}),
            std::vector<int>({760, 560, 640, 440}));
  EXPECT_EQ(settings.StateKey, "settings");
  EXPECT_TRUE(settings.Resizable);
  for (auto [kind, w, h] : {std::tuple{WindowKind::kOnboarding, 840, 560}, std::tuple{WindowKind::kFeedback, 820, 500}}) {
    auto o = WindowTemplate(kind, "t");
    EXPECT_EQ(std::pair(o.Width, o.Height), std::pair(w, h));
    EXPECT_FALSE(o.Resizable);
  }
  auto panel = PanelTemplate(216);
  // The height is the caller's and passes through unchanged, while width and gap are fixed.
  EXPECT_EQ(std::vector<int>({panel.Width, panel.Height, panel.Gap}), std::vector<int>({330, 216, 4}));
  EXPECT_TRUE(panel.Focusable);
  EXPECT_EQ(panel.Where, platform::app::Placement::kBottom);
  auto hint = TrayHintTemplate();
  EXPECT_EQ(std::vector<int>({hint.Width, hint.Height, hint.Gap}), std::vector<int>({260, 64, 4}));
  EXPECT_FALSE(hint.Focusable);
}

// Gives the suite its name; the fixture's base supplies the desktop and the test parameter.
class ShellTest : public testing::ShellOnDesktop {};

// Another program's text field gets the focus first, and must still have it after the overlay has
// appeared.
TEST_P(ShellTest, TheOverlaySitsAtTheBottomCentreAndLeavesTheFocusAlone) {
  auto target = vd_->Window({"entry:plain"});
  ASSERT_TRUE(target);
  // windowactivate goes through a window manager, while windowfocus sets the X input focus
  // directly. Neither exit code is checked, as the focus itself is checked below.
  vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(target->Window())});
  vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())});
  ASSERT_TRUE(target->Focus("plain"));
  auto desktop = *platform::desktop::OpenDesktop();
  // Both the foreground window and the focused element must match. The element may be missing, so
  // it is tested before its role is read.
  auto focused = [&] {
    auto e = desktop->FocusedElement(std::uint32_t(target->Pid()));
    return desktop->Foreground() == target->Window() && e && e->role == "text";
  };
  // Has to hold before the shell starts, or the same check at the end would prove nothing.
  ASSERT_TRUE(Eventually(focused));
  Drive([&](Shell& s) {
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("overlay") == 1; }); }));
    // The overlay is placed and the expected bounds worked out in one call on the UI thread, from
    // the cursor's monitor in both cases.
    Rect want = On<Rect>(s, [&] {
      s.PositionOverlay();
      return OverlayBounds(s.Framework().NearestMonitor(s.Framework().Cursor()).WorkArea);
    });
    auto xid = On<std::uint64_t>(s, [&] { return s.Windows()["overlay"]->Xid(); });
    // A connection of the test's own, to read what the X server has rather than what the toolkit
    // believes.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(Eventually([&] {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, ::Window(xid), &a) || a.map_state != IsViewable) return false;
      int x = 0, y = 0;
      ::Window child;
      // A window manager may put the window inside a frame, which makes its own x and y relative
      // to that frame. Translating its corner to the root window gives the position on the screen.
      XTranslateCoordinates(d, ::Window(xid), DefaultRootWindow(d), 0, 0, &x, &y, &child);
      return Rect{x, y, a.width, a.height} == want;
    })) << want.X << "," << want.Y;
    XCloseDisplay(d);
    EXPECT_EQ(want.W, 720);
    EXPECT_TRUE(Eventually(focused));
  }, /*skipOnboarding=*/true);  // no onboarding window takes the focus
}

TEST_P(ShellTest, ActivatingTheTrayItemTogglesThePanelAtThatPoint) {
  Drive([&](Shell& s) {
    // The tray item's bus name contains the process id, and the shell runs in this very process.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    auto activate = [&] {
      return vd_->Run({"gdbus", "call", "--session", "--dest", item, "--object-path", "/StatusNotifierItem",
                       "--method", "org.kde.StatusNotifierItem.Activate", "900", "700"});
    };
    // Retried until the item is on the bus. Polling must end at the first call that succeeds, as
    // another would close the panel again.
    ASSERT_TRUE(Eventually([&] { return activate() == 0; }));
    // The count comes first because indexing a map with a missing name would yield a null window.
    auto panel = [&] { return On<Rect>(s, [&] { return s.Windows().count("panel") ? s.Windows()["panel"]->Bounds() : Rect{}; }); };
    auto xid = [&] { return On<std::uint64_t>(s, [&] { return s.Windows().count("panel") ? s.Windows()["panel"]->Xid() : 0; }); };
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto mapped = [&](std::uint64_t w) {
      XWindowAttributes a{};
      return w && XGetWindowAttributes(d, ::Window(w), &a) && a.map_state == IsViewable && a.width == 330;
    };
    ASSERT_TRUE(Eventually([&] { return mapped(xid()); }));
    const auto work = On<Rect>(s, [&] { return s.Framework().NearestMonitor({900, 700}).WorkArea; });
    // The panel's height may still change once it shows (a card's state arriving later): it
    // stands where its height of the moment places it.
    int h = 0;
    // The expected anchor is a 24 by 24 square centred on the activation point: 900 - 12 = 888 and
    // 700 - 12 = 688. The height is read anew on each try.
    EXPECT_TRUE(Eventually([&] {
      h = On<int>(s, [&] { return s.PanelHeight(); });
      return panel() == platform::app::PlaceFlyout({888, 688, 24, 24}, 330, h, platform::app::Placement::kBottom, 4, work);
    })) << panel().X << "," << panel().Y << " " << panel().W << "x" << panel().H << ", height " << h << ", work area "
        << work.X << "," << work.Y << " " << work.W << "x" << work.H;
    // Kept from before the closing, because xid() gives 0 once the panel is gone.
    const auto shown = xid();
    EXPECT_EQ(activate(), 0);
    EXPECT_TRUE(Eventually([&] { return xid() == 0; }));
    // Gone from the screen once the server has the toolkit's requests.
    EXPECT_TRUE(Eventually([&] {
      // A destroyed window and an unmapped one both count as gone.
      XWindowAttributes a{};
      return !XGetWindowAttributes(d, ::Window(shown), &a) || a.map_state != IsViewable;
    }));
    XCloseDisplay(d);
  }, /*skipOnboarding=*/true);  // the panel closes when it loses the focus: no window may take it
}

TEST_P(ShellTest, TheBadgeFollowsCapturingAndClosingSettingsCancelsASetup) {
  Drive([&](Shell& s) {
    // Everything runs in one call on the UI thread, so each effect must be there as soon as the
    // call that causes it returns.
    s.Framework().RunOnMain([&] {
      // Counted as a difference, since the icon may have been drawn before.
      const int before = s.TrayIconDraws();
      for (const char* state : {"preparing", "capturing", "capturing", "finalizing", "idle", "capturing"})
        s.SetDictationState(state);
      EXPECT_EQ(s.TrayIconDraws() - before, 3);  // into capturing, out of it, into it again

      int cancelled = 0;
      s.OpenSettings();
      s.imeSetupCancel = [&] { cancelled++; };
      s.Windows()["settings"]->Close();
      EXPECT_EQ(cancelled, 1);
      EXPECT_EQ(s.Windows().count("settings"), 0u);
      // Two openings share one window, so its single close raises the generation by exactly one.
      const auto generation = s.ImeSetupGeneration();
      s.OpenSettings();
      s.OpenSettings();  // one window of a kind
      EXPECT_EQ(s.Windows().count("settings"), 1u);
      s.Windows()["settings"]->Close();
      EXPECT_EQ(s.ImeSetupGeneration(), generation + 1);
    });
  });
}

TEST_P(ShellTest, TheHintTheLanguageAndOneWindowOfAKind) {
  Drive([&](Shell& s) {
    // Startup has to have made the overlay, or the count of four windows below could come out
    // short.
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("overlay") == 1; }); }));
    s.Framework().RunOnMain([&] {
      // The icon at the bottom right of the screen: the hint sits above it, "below" is on.
      s.Framework().SetTrayPoint({1270, 795});
      s.ShowTrayHint();
      EXPECT_TRUE(s.TrayHintBelow());
      s.ShowTrayHint();  // one hint at a time
      // Windows() doesn't list the hint, so it is looked up among the framework's windows by its
      // size.
      int hints = 0;
      std::shared_ptr<platform::app::Window> hint;
      for (const auto& w : s.Framework().Windows())
        if (w->Bounds().W == 260 && w->Bounds().H == 64) ++hints, hint = w;
      EXPECT_EQ(hints, 1);
      // The toast is named by its message, in the interface's language.
      ASSERT_NE(hint, nullptr);
      // Either message can be right, depending on whether the framework knows the icon's place.
      const char* said = s.Framework().TrayPlaceKnown() ? "TrayHintHere" : "TrayHintSomewhere";
      EXPECT_EQ(hint->Title(), ShellText("en", said));
      s.Preferences().UILanguage = "zh-CN";
      s.UpdateLanguage();
      EXPECT_EQ(hint->Title(), ShellText("zh-CN", said));
      s.Preferences().UILanguage = "en";
      s.UpdateLanguage();
      s.TogglePanel();  // opening the panel closes the hint
      EXPECT_FALSE(s.TrayHintBelow());
      EXPECT_EQ(s.Windows().count("panel"), 1u);
      s.TogglePanel();
      EXPECT_EQ(s.Windows().count("panel"), 0u);

      s.OpenSettings();
      s.OpenFeedback();
      s.OpenOnboarding();
      // A snapshot that shares the window objects, so later title changes show through it and a
      // closed window stays valid.
      auto windows = s.Windows();
      EXPECT_EQ(windows.size(), 4u);  // overlay, settings, feedback, onboarding
      EXPECT_EQ(windows["settings"]->Title(), ShellText("en", "SettingsTitle"));
      s.Preferences().UILanguage = "zh-CN";
      s.UpdateLanguage();
      EXPECT_EQ(windows["settings"]->Title(), ShellText("zh-CN", "SettingsTitle"));
      EXPECT_EQ(windows["feedback"]->Title(), ShellText("zh-CN", "FeedbackHelp"));
      EXPECT_EQ(windows["onboarding"]->Title(), ShellText("zh-CN", "Title"));
      // Without this, the title checks would pass even if both languages had the same text.
      EXPECT_NE(ShellText("zh-CN", "SettingsTitle"), ShellText("en", "SettingsTitle"));
      // With onboarding open, revealing brings it forward instead of opening settings again.
      windows["settings"]->Close();
      s.RevealWindow();
      EXPECT_EQ(s.Windows().count("settings"), 0u);
    });
  });
}

// Each ShellTest runs twice, once per value; the ShellRules tests take no parameter and run once.
INSTANTIATE_TEST_SUITE_P(WindowManager, ShellTest, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::bootstrap
