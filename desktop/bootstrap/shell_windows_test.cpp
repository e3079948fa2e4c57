// The App's windows with their views mounted, on a desktop of their own: the settings frame
// read over AT-SPI from another process, and the tray panel's height on the X server following
// the state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/shell_test_fixture.h"
#include "desktop/ui/features/testing/desktop.h"
#include "platform/desktop/testing/desktop_test.h"

// After the toolkit's headers: X11's macros clash with its names.
#include <X11/Xlib.h>

namespace tovami::bootstrap {
namespace {

using platform::app::Rect;
using ui::features::testing::Eventually;
using ui::features::testing::Has;

class ShellWindows : public testing::ShellOnDesktop {
 protected:
  void Drive(const std::function<void(Shell&)>& steps) { ShellOnDesktop::Drive(steps, true); }
  ui::features::testing::Probe Atspi() { return {*vd_, dir_.path(), TOVAMI_ATSPI_PROBE}; }
};

// The key of the selected sidebar entry of the settings window.
std::string SettingsSection(Shell& s) {
  auto windows = s.Windows();
  if (!windows.count("settings") || !windows["settings"]->Content()) return "";
  for (const auto& e : windows["settings"]->Content()->Elements())
    if (e.role == platform::ui::Role::PageTab && e.selected) return e.key;
  return "";
}

TEST_P(ShellWindows, SettingsShowItsFrameAndSidebarAndAnUpdateOpensAbout) {
  Drive([&](Shell& s) {
    s.OpenSettings();
    std::vector<ui::features::testing::Accessible> tree;
    ASSERT_TRUE(Eventually([&] {
      tree = Atspi().Dump();
      return Has(tree, "page tab", ShellText("en", "NavGeneral"));
    }));
    EXPECT_TRUE(Has(tree, "frame", ShellText("en", "SettingsTitle")));
    EXPECT_TRUE(Has(tree, "page tab", ShellText("en", "NavOverview")));
    EXPECT_TRUE(Has(tree, "page tab", ShellText("en", "NavAbout")));
    EXPECT_EQ(On<std::string>(s, [&] { return SettingsSection(s); }), "overview");
    s.framework().RunOnMain([&] { s.OpenUpdate(); });
    EXPECT_TRUE(Eventually([&] { return On<std::string>(s, [&] { return SettingsSection(s); }) == "about"; }));
  });
}

TEST_P(ShellWindows, ThePanelHeightFollowsTheState) {
  Drive([&](Shell& s) {
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("overlay") == 1; }); }));
    s.framework().RunOnMain([&] {
      s.framework().SetTrayPoint({900, 700});
      s.togglePanel();
    });
    const auto xid = On<std::uint64_t>(s, [&] { return s.Windows().count("panel") ? s.Windows()["panel"]->Xid() : 0; });
    ASSERT_NE(xid, 0u);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto height = [&] {
      XWindowAttributes a{};
      return XGetWindowAttributes(d, ::Window(xid), &a) && a.map_state == IsViewable && a.width == 330 ? a.height : 0;
    };
    const struct {
      const char* name;
      std::function<void(State&)> set;
      int height;
    } cases[] = {
        {"ready, polishing off", [](State& st) { st.Model.State = "ready"; }, 152},
        {"model not ready", [](State& st) { st.Model.State = "awaiting_download"; }, 216},
        {"scene card", [](State& st) {
           st.Model.State = "ready";
           st.Preferences.Polish = st.Preferences.MatchApp = true;
           st.Preferences.PolishEngine = "cloud";
           st.SceneTarget.Known = true;
         }, 214},
        {"all of it", [](State& st) {
           st.Model.State = "failed";
           st.Update.Phase = "available";
           st.Update.Version = "9.0.0";
         }, 308},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The model runtime's first status arrives on its own time and may replace the state the
      // test set, so the state is set again until the panel shows it.
      int wanted = 0;
      EXPECT_TRUE(Eventually([&] {
        s.Update(c.set);
        wanted = On<int>(s, [&] { return s.panelHeight(); });
        return wanted == c.height;
      })) << wanted;
      EXPECT_TRUE(Eventually([&] { return height() == c.height; })) << height();
    }
    XCloseDisplay(d);
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ShellWindows, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::bootstrap
