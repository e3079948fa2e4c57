// The App's windows with their views mounted, on a desktop of their own: the settings frame
// read over AT-SPI from another process, and the tray panel's height on the X server following
// the state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/shell_test_fixture.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/features/testing/desktop.h"
#include "platform/desktop/desktop.h"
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
  ui::features::testing::Probe Atspi() { return {*vd_, dir_.Path(), TOVAMI_ATSPI_PROBE}; }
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
    s.OpenSettingsAndWait();
    std::vector<ui::features::testing::Accessible> tree;
    ASSERT_TRUE(Eventually([&] {
      tree = Atspi().Dump();
      return Has(tree, "page tab", ShellText("en", "NavGeneral"));
    }));
    EXPECT_TRUE(Has(tree, "frame", ShellText("en", "SettingsTitle")));
    EXPECT_TRUE(Has(tree, "page tab", ShellText("en", "NavOverview")));
    EXPECT_TRUE(Has(tree, "page tab", ShellText("en", "NavAbout")));
    EXPECT_EQ(On<std::string>(s, [&] { return SettingsSection(s); }), "overview");
    s.Framework().RunOnMain([&] { s.OpenUpdate(); });
    EXPECT_TRUE(Eventually([&] { return On<std::string>(s, [&] { return SettingsSection(s); }) == "about"; }));
  });
}

TEST_P(ShellWindows, ThePanelHeightFollowsTheState) {
  Drive([&](Shell& s) {
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("overlay") == 1; }); }));
    s.Framework().RunOnMain([&] {
      s.Framework().SetTrayPoint({900, 700});
      s.TogglePanel();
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
        // Each case sets the whole model record: a status arriving later may have changed any of
        // its fields (the room, the bundle, the failure), and with them the model block's height.
        {"ready, polishing off", [](State& st) { st.Model = {}; st.Model.State = "ready"; }, 152},
        // The model's block is as tall as it lays out: here the offer and its Download button.
        {"model not ready", [](State& st) { st.Model = {}; st.Model.State = "awaiting_download"; }, 198},
        {"scene card", [](State& st) {
           st.Model = {};
           st.Model.State = "ready";
           st.Preferences.Polish = st.Preferences.MatchApp = true;
           st.Preferences.PolishEngine = "cloud";
           st.SceneTarget.Known = true;
         }, 214},
        {"all of it", [](State& st) {
           st.Model = {};
           st.Model.State = "failed";
           st.Update.Phase = "available";
           st.Update.Version = "9.0.0";
         }, 290},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The model runtime's first status arrives on its own time and may replace the state the
      // test set, also after the panel took its height from it: the state is set again until
      // the window on the screen shows the height, not only until the panel asks for it.
      int wanted = 0, shown = 0;
      EXPECT_TRUE(Eventually([&] {
        s.Update(c.set);
        wanted = On<int>(s, [&] { return s.PanelHeight(); });
        shown = height();
        return wanted == c.height && shown == c.height;
      })) << "asked for " << wanted << ", shown " << shown;
    }
    XCloseDisplay(d);
  });
}

// A window's element by key, in screen pixels (empty when the window or the element is missing).
Rect ElementOnScreen(Shell& s, const std::string& window, const std::string& key) {
  auto windows = s.Windows();
  if (!windows.count(window) || !windows[window]->Visible() || !windows[window]->Content()) return {};
  const auto* e = windows[window]->Content()->FindKey(key);
  if (!e) return {};
  const Rect w = windows[window]->Bounds();
  return {w.X + int(e->bounds.x), w.Y + int(e->bounds.y), int(e->bounds.w), int(e->bounds.h)};
}
Rect BoundsOf(Shell& s, const std::string& window) {
  auto windows = s.Windows();
  return windows.count(window) && windows[window]->Visible() ? windows[window]->Bounds() : Rect{};
}

// A selection in another program away from the screen's corner: the bar opens by it, and the
// assistant's popup opens against the bar's button, not at the corner of the screen.
TEST_P(ShellWindows, ASelectionMenuPopupOpensAgainstItsBarButton) {
  // The release that ends the selection is made on the bare root window, which only a desktop
  // without a window manager leaves to the program.
  if (GetParam()) GTEST_SKIP() << "driven without a window manager only";
  auto target = vd_->Window({"view:doc"});
  ASSERT_TRUE(target);
  const std::string xid = std::to_string(target->Window());
  ASSERT_EQ(vd_->Run({"xdotool", "windowmove", "--sync", xid, "500", "400"}), 0);
  Drive([&](Shell& s) {
    s.Framework().RunOnMain([&] {
      s.Actions().UpdatePreferences([](application::Preferences& p) {
        p.Selection.Enabled = true;
        for (auto& c : p.Selection.Clients) c.Enabled = c.ID == "claude";
      });
    });
    ASSERT_EQ(target->Ask("set doc \"pick these words\""), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", xid}), 0);
    ASSERT_TRUE(target->Focus("doc"));
    Rect button;
    // The watch may start after the first release: select and release until the bar offers.
    ASSERT_TRUE(Eventually([&] {
      if (target->Ask("select doc 5 10") != "ok") return false;
      vd_->Run({"xdotool", "mousemove", "10", "750", "click", "1"});
      button = On<Rect>(s, [&] { return ElementOnScreen(s, "selection", "client-claude"); });
      return button.W > 0;
    }));
    const Rect bar = On<Rect>(s, [&] { return BoundsOf(s, "selection"); });
    EXPECT_GT(bar.X + bar.Y, 200) << bar.X << "," << bar.Y;
    // The button is found again on each try: the window manager may place the bar after it
    // was first read.
    Rect popup;
    ASSERT_TRUE(Eventually([&] {
      const Rect now = On<Rect>(s, [&] { return ElementOnScreen(s, "selection", "client-claude"); });
      if (now.W > 0) button = now;
      vd_->Run({"xdotool", "mousemove", std::to_string(button.X + button.W / 2), std::to_string(button.Y + button.H / 2)});
      popup = On<Rect>(s, [&] { return BoundsOf(s, "selection-popup"); });
      return popup.W > 0;
    }));
    // Just below the button (or above it when there is no room), by its left edge: the anchor
    // is the button's slot, a few pixels around the button itself.
    const bool below = std::abs(popup.Y - (button.Y + button.H + 4)) <= 6;
    const bool above = std::abs(popup.Y + popup.H + 4 - button.Y) <= 6;
    EXPECT_TRUE(below || above) << "popup " << popup.X << "," << popup.Y << " button " << button.X << ","
                                << button.Y << " " << button.W << "x" << button.H;
    EXPECT_LE(std::abs(popup.X - button.X), 12) << popup.X << " " << button.X;
  });
}

// A long copy in the history: hovering its row opens the preview level with the row, past the
// history window's edge (never over its own list), not somewhere near the screen's corner.
TEST_P(ShellWindows, TheClipboardPreviewOpensBesideItsRow) {
  auto target = vd_->Window({"entry:plain"});
  ASSERT_TRUE(target);
  Drive([&](Shell& s) {
    s.Framework().RunOnMain([&] {
      s.Actions().UpdatePreferences([](application::Preferences& p) { p.Clipboard.Enabled = true; });
    });
    ASSERT_TRUE(Eventually([&] { return !On<bool>(s, [&] { return s.State().Clipboard.Busy; }); }));
    std::string text;
    for (int i = 0; i < 12; ++i) text += "a long copied line that the row cannot show whole ";
    ASSERT_EQ(target->Ask("set plain \"" + text + "\""), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())}), 0);
    ASSERT_TRUE(target->Focus("plain"));
    ASSERT_EQ(target->Ask("select plain 0 " + std::to_string(text.size())), "ok");
    ASSERT_EQ(vd_->Run({"xdotool", "key", "ctrl+c"}), 0);
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return !s.State().Clipboard.Items.empty(); }); }));
    s.Framework().RunOnMain([&] { s.Actions().OpenClipboard(); });
    Rect row;
    ASSERT_TRUE(Eventually([&] {
      row = On<Rect>(s, [&] { return ElementOnScreen(s, "clipboard", "paste-item"); });
      return row.W > 0;
    }));
    // Right of the history window (or flipped left of it), level with the row; a window
    // manager may report the new window's place a little later, so the row is found again on
    // each try: a loaded machine has seen the window placed after the row was first read.
    Rect preview, history;
    bool right = false, left = false, level = false;
    EXPECT_TRUE(Eventually([&] {
      row = On<Rect>(s, [&] { return ElementOnScreen(s, "clipboard", "paste-item"); });
      if (row.W <= 0) return false;
      vd_->Run({"xdotool", "mousemove", std::to_string(row.X + row.W / 3), std::to_string(row.Y + row.H / 2)});
      preview = On<Rect>(s, [&] { return BoundsOf(s, "clipboard-preview"); });
      history = On<Rect>(s, [&] { return BoundsOf(s, "clipboard"); });
      right = preview.X >= history.X + history.W && preview.X <= history.X + history.W + 12;
      left = preview.X + preview.W <= history.X && preview.X + preview.W >= history.X - 12;
      level = preview.Y <= row.Y + row.H && preview.Y + preview.H >= row.Y;
      return preview.W > 0 && history.W > 0 && (right || left) && level;
    })) << "preview " << preview.X << "," << preview.Y << " " << preview.W << "x" << preview.H << " row " << row.X
        << "," << row.Y << " " << row.W << "x" << row.H << " history " << history.X << "," << history.Y << " "
        << history.W << "x" << history.H;
  });
}

// Turning file recording on opens the confirmation: it appears only once it has been sized
// to its content, so the size it first shows with is the size it keeps.
TEST_P(ShellWindows, TheFileConfirmationFirstShowsAtItsLaidOutSize) {
  Drive([&](Shell& s) {
    s.Framework().RunOnMain([&] {
      s.Actions().UpdatePreferences([](application::Preferences& p) { p.Clipboard.Enabled = true; });
    });
    ASSERT_TRUE(Eventually([&] { return !On<bool>(s, [&] { return s.State().Clipboard.Busy; }); }));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int created = 0;
    const std::uint64_t xid = On<std::uint64_t>(s, [&]() -> std::uint64_t {
      s.Actions().SetClipboardFilesEnabled(true);
      auto windows = s.Windows();
      if (!windows.count("clipboard-access")) return 0;
      // Watched before the main loop runs again, so before the window can map.
      const std::uint64_t id = windows["clipboard-access"]->Xid();
      XSelectInput(d, ::Window(id), StructureNotifyMask);
      XWindowAttributes a{};
      XGetWindowAttributes(d, ::Window(id), &a);
      created = a.height;
      XSync(d, False);
      return id;
    });
    ASSERT_NE(xid, 0u);
    // The height the window has when it maps: its first size, as configured up to the map.
    int height = created, mappedHeight = 0;
    ASSERT_TRUE(Eventually([&] {
      while (mappedHeight == 0 && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ConfigureNotify && e.xconfigure.window == ::Window(xid)) height = e.xconfigure.height;
        if (e.type == MapNotify && e.xmap.window == ::Window(xid)) mappedHeight = height;
      }
      return mappedHeight > 0;
    }));
    XCloseDisplay(d);
    const bool opened = true;
    ASSERT_TRUE(opened);
    int content = 0, laidOut = 0;
    Rect bounds;
    // The program reads its window's new size from the server's notice, which a loaded machine
    // delivers after the window is shown: wait for the two to agree (a window that kept another
    // size fails here when the wait runs out).
    EXPECT_TRUE(Eventually([&] {
      bounds = On<Rect>(s, [&] {
        auto windows = s.Windows();
        return windows.count("clipboard-access") && windows["clipboard-access"]->Visible()
                   ? windows["clipboard-access"]->Bounds()
                   : Rect{};
      });
      content = On<int>(s, [&] {
        auto windows = s.Windows();
        if (!windows.count("clipboard-access") || !windows["clipboard-access"]->Content()) return 0;
        const auto* e = windows["clipboard-access"]->Content()->FindKey("confirm-access");
        return e ? 1 : 0;
      });
      // The laid-out height: the dialog's column, which the window is sized to.
      laidOut = On<int>(s, [&] {
        auto windows = s.Windows();
        if (!windows.count("clipboard-access") || !windows["clipboard-access"]->Content()) return 0;
        for (const auto& e : windows["clipboard-access"]->Content()->Elements())
          if (e.role == platform::ui::Role::Dialog) return int(std::ceil(e.bounds.h));
        return 0;
      });
      return content == 1 && bounds.H > 0 && bounds.H == laidOut;
    }));
    EXPECT_GT(laidOut, 0);
    EXPECT_NE(laidOut, 200);  // the size it is created with
    EXPECT_EQ(mappedHeight, laidOut);
    EXPECT_EQ(bounds.H, laidOut);
  });
}

// The onboarding window, whose practice field takes dictated text, has the owned-editor class
// the dictation's capture looks for; the settings window keeps the program's own class, so a
// dictation while it is in front is only copied.
TEST_P(ShellWindows, OnlyTheOnboardingWindowIsAnOwnedEditor) {
  ShellOnDesktop::Drive([&](Shell& s) {
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("onboarding") == 1; }); }));
    s.OpenSettingsAndWait();
    ASSERT_TRUE(Eventually([&] { return On<bool>(s, [&] { return s.Windows().count("settings") == 1; }); }));
    auto desktop = platform::desktop::OpenDesktop();
    ASSERT_TRUE(desktop);
    const auto classOf = [&](const std::string& window) {
      const auto xid = On<std::uint64_t>(s, [&] { return s.Windows().count(window) ? s.Windows()[window]->Xid() : 0; });
      const auto cls = (*desktop)->ClassOf(xid);
      return cls.size() == 2 ? cls[1] : std::string("<none>");
    };
    std::string onboarding, settings;
    EXPECT_TRUE(Eventually([&] {
      onboarding = classOf("onboarding");
      settings = classOf("settings");
      return onboarding != "<none>" && settings != "<none>";
    }));
    EXPECT_EQ(onboarding.rfind(windows::kOwnedEditorClass, 0), 0u) << onboarding;
    EXPECT_NE(settings.rfind(windows::kOwnedEditorClass, 0), 0u) << settings;
  });
}

INSTANTIATE_TEST_SUITE_P(WindowManager, ShellWindows, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::bootstrap
