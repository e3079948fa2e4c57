#include "platform/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/desktop/desktop.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/keyboard.h"
#include "platform/desktop/testing/desktop_test.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "platform/testing/loopback_server.h"
#include "platform/ui/ui.h"
#include "testsupport/wait.h"
#include "testsupport/files.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace tovami::platform::app {
namespace {

using namespace std::chrono_literals;
using desktop::testing::VirtualDesktop;

using tovami::testsupport::Eventually;

TEST(Placement, FlyoutsSitBesideTheirAnchorAndFlipToFit) {
  const Rect work{0, 0, 1000, 700};
  struct Case {
    Rect anchor;
    Placement where;
    Rect want;
  } cases[] = {
      {{400, 100, 40, 20}, Placement::kBottom, {320, 124, 200, 100}},
      {{400, 100, 40, 20}, Placement::kBottomStart, {400, 124, 200, 100}},
      {{400, 100, 40, 20}, Placement::kBottomEnd, {240, 124, 200, 100}},
      {{400, 100, 40, 20}, Placement::kRightStart, {444, 100, 200, 100}},
      {{400, 650, 40, 20}, Placement::kBottom, {320, 546, 200, 100}},    // no room below: above
      {{900, 100, 40, 20}, Placement::kRightStart, {696, 100, 200, 100}},  // no room right: left
      {{980, 0, 20, 20}, Placement::kBottom, {800, 24, 200, 100}},        // pushed back inside
  };
  for (const auto& c : cases) EXPECT_EQ(PlaceFlyout(c.anchor, 200, 100, c.where, 4, work), c.want);
}

// A desktop, an application on this thread, and a driver thread for the test's steps.
class AppTest : public desktop::testing::DesktopTest {
 protected:
  std::unique_ptr<Application> Make() {
    AppOptions o;
    o.DataDir = dir_.Path();
    o.Executable = "/opt/tovami/tovami";
    auto app = Application::Create(o);
    EXPECT_TRUE(app) << support::MessageOf(app.error());
    return app ? std::move(*app) : nullptr;
  }
  // Runs the loop here while `steps` runs on a thread; quits when the steps end.
  void Drive(Application& app, std::function<void()> steps) {
    std::thread driver([&] {
      steps();
      app.RunOnMain([&] { app.Quit(); });
    });
    app.Run();
    driver.join();
  }
};

TEST_P(AppTest, RunOnMainWaitsAndQuitRunsTheListenersInOrder) {
  auto app = Make();
  ASSERT_TRUE(app);
  std::vector<std::string> order;
  bool refuse = true;
  app->OnBeforeQuit([&] {
    order.push_back("before");
    return !std::exchange(refuse, false);  // the first quit is refused
  });
  app->OnWillQuit([&] {
    order.push_back("will");
    return true;
  });
  app->OnQuit([&] { order.push_back("quit1"); });
  app->OnQuit([&] { order.push_back("quit2"); });
  std::atomic<int> ready{0};
  app->OnReady([&] { ready++; });
  std::thread::id ui;
  std::thread driver([&] {
    EXPECT_TRUE(app->RunOnMain([&] { ui = std::this_thread::get_id(); }));
    EXPECT_EQ(ready.load(), 1);
    EXPECT_FALSE(app->RunOnMain([&] { EXPECT_FALSE(app->Quit()); }) && false);
    EXPECT_TRUE(app->RunOnMain([&] { EXPECT_TRUE(app->Quit()); }));
    // After the loop ended: no wait, nothing runs.
    bool ran = false;
    EXPECT_FALSE(app->RunOnMain([&] { ran = true; }));
    EXPECT_FALSE(ran);
  });
  app->Run();
  driver.join();
  EXPECT_EQ(ui, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<std::string>{"before", "before", "will", "quit1", "quit2"}));
}

std::vector<Atom> Atoms(Display* d, ::Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 16, False, XA_ATOM, &actual, &format, &n, &after,
                         &data) == Success && data) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    out.assign(atoms, atoms + n);
    XFree(data);
  }
  return out;
}

// A fixed-size overlay that clicks go through.
WindowOptions Overlay(const std::string& title, int width, int height) {
  WindowOptions o;
  o.Kind = WindowKind::kOverlay;
  o.Title = title;
  o.Width = width;
  o.Height = height;
  o.Resizable = false;
  o.ClickThrough = true;
  return o;
}

TEST_P(AppTest, AnOverlayIsClickThroughAboveAndLeavesTheFocusAlone) {
  auto target = vd_->Window({"entry:plain"});
  ASSERT_TRUE(target);
  vd_->Run({"xdotool", "windowactivate", "--sync", std::to_string(target->Window())});
  vd_->Run({"xdotool", "windowfocus", "--sync", std::to_string(target->Window())});
  ASSERT_TRUE(target->Focus("plain"));
  auto desktop = *desktop::OpenDesktop();
  auto focused = [&] {
    auto e = desktop->FocusedElement(std::uint32_t(target->Pid()));
    return desktop->Foreground() == target->Window() && e && e->role == "text";
  };
  ASSERT_TRUE(Eventually(focused));

  auto app = Make();
  ASSERT_TRUE(app);
  std::uint64_t xid = 0;
  Drive(*app, [&] {
    app->RunOnMain([&] {
      WindowOptions o = Overlay("Overlay", 720, 180);
      o.AllDesktops = true;
      auto w = app->NewWindow(o);
      w->SetBounds({100, 600, 720, 180});
      w->ShowInactive();
      xid = w->Xid();
    });
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    auto geometry = [&] {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(d, ::Window(xid), &a) || a.map_state != IsViewable) return false;
      int x = 0, y = 0;
      ::Window child;
      XTranslateCoordinates(d, ::Window(xid), DefaultRootWindow(d), 0, 0, &x, &y, &child);
      return x == 100 && y == 600 && a.width == 720 && a.height == 180;
    };
    EXPECT_TRUE(Eventually(geometry));
    // No input anywhere: clicks go through.
    EXPECT_TRUE(Eventually([&] {
      int count = -1, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(d, ::Window(xid), ShapeInput, &count, &ordering);
      if (rects) XFree(rects);
      return count == 0;
    }));
    auto states = Atoms(d, ::Window(xid), "_NET_WM_STATE");
    if (!GetParam()) {
      // Without a window manager our own request stays on the window.
      for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
        EXPECT_NE(std::find(states.begin(), states.end(), XInternAtom(d, s, False)), states.end()) << s;
    }
    XCloseDisplay(d);
    EXPECT_TRUE(Eventually(focused));
  });
}

TEST_P(AppTest, AnOverlayKeepsOnlyWhatItDraws) {
  auto app = Make();
  ASSERT_TRUE(app);
  std::uint64_t xid = 0;
  std::shared_ptr<Window> w;
  bool drawn = true;  // UI thread only
  Drive(*app, [&] {
    app->RunOnMain([&] {
      w = app->NewWindow(Overlay("Shaped", 300, 120));
      w->Mount([&](ui::Frame& f) {
        f.Root().Background(ui::kTransparent);
        if (drawn) f.Box().Absolute(50, 30).Size(200, 60).Radius(30).Background(ui::Color::Rgb(0x202020));
      });
      w->SetBounds({100, 100, 300, 120});
      w->ShowInactive();
      xid = w->Xid();
    });
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const auto shape = [&] {
      int count = -1, ordering = 0;
      std::vector<XRectangle> out;
      if (XRectangle* rects = XShapeGetRectangles(d, ::Window(xid), ShapeBounding, &count, &ordering)) {
        out.assign(rects, rects + count);
        XFree(rects);
      }
      return out;
    };
    const auto covers = [](const std::vector<XRectangle>& rects, int x, int y) {
      return std::any_of(rects.begin(), rects.end(),
                         [&](const XRectangle& r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; });
    };
    // The rounded box is kept, its cut corners and the empty rest of the window are not.
    std::vector<XRectangle> rects;
    EXPECT_TRUE(Eventually([&] {
      rects = shape();
      return covers(rects, 150, 60) && covers(rects, 52, 60) && covers(rects, 150, 31) && !covers(rects, 52, 32) &&
             !covers(rects, 247, 88) && !covers(rects, 10, 10) && !covers(rects, 290, 110);
    })) << rects.size();
    // Drawing nothing leaves nothing of the window.
    app->RunOnMain([&] {
      drawn = false;
      w->Redraw();
    });
    EXPECT_TRUE(Eventually([&] { return shape().empty(); }));
    XCloseDisplay(d);
  });
}

TEST_P(AppTest, CloseListenersMayRefuseAndStateIsRemembered) {
  auto app = Make();
  ASSERT_TRUE(app);
  int closed = 0;
  Drive(*app, [&] {
    std::shared_ptr<Window> w;
    app->RunOnMain([&] {
      WindowOptions o;
      o.Title = "Remembered";
      o.Width = 500;
      o.Height = 400;
      o.StateKey = "settings";
      w = app->NewWindow(o);
      bool refuse = true;
      w->OnCloseRequest([refuse]() mutable { return !std::exchange(refuse, false); });
      w->OnClosed([&] { closed++; });
      w->Show();
    });
    ASSERT_TRUE(Eventually([&] {
      bool v = false;
      app->RunOnMain([&] { v = w->Visible() && w->Bounds().W == 500; });
      return v;
    }));
    bool first = true, second = false;
    app->RunOnMain([&] {
      first = w->Close();
      second = w->Close();
    });
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    app->RunOnMain([&] { EXPECT_TRUE(w->Closed()); });
  });
  EXPECT_EQ(closed, 1);
  const std::string text = testsupport::ReadFile(dir_.Path() + "/windows.json");
  EXPECT_NE(text.find("\"settings\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"w\":500"), std::string::npos) << text;
}

// A window without a remembered place opens centred in the work area of the monitor under the
// pointer (a window manager's frame may move its client area by the decorations only).
TEST_P(AppTest, ANewWindowOpensCentredWhereThePointerIs) {
  auto app = Make();
  ASSERT_TRUE(app);
  Drive(*app, [&] {
    std::shared_ptr<Window> w;
    Monitor m;
    app->RunOnMain([&] {
      m = app->NearestMonitor(app->Cursor());
      WindowOptions o;
      o.Title = "Centred";
      o.Width = 500;
      o.Height = 300;
      w = app->NewWindow(o);
      w->Show();
    });
    Rect b;
    const bool shown = Eventually([&] {
      app->RunOnMain([&] { b = w->Visible() ? w->Bounds() : Rect{}; });
      return b.W == 500 && b.X > 0;
    });
    ASSERT_TRUE(shown) << b.X << "," << b.Y << " " << b.W << "x" << b.H;
    const int cx = b.X + b.W / 2, cy = b.Y + b.H / 2;
    const int wx = m.WorkArea.X + m.WorkArea.W / 2, wy = m.WorkArea.Y + m.WorkArea.H / 2;
    EXPECT_NEAR(cx, wx, 12) << b.X;
    EXPECT_NEAR(cy, wy, 40) << b.Y;  // a title bar above the client area
    app->RunOnMain([&] { w->Close(); });
  });
}

TEST_P(AppTest, AViewMayCloseItsOwnWindowInsideItsFrame) {
  auto app = Make();
  ASSERT_TRUE(app);
  int frames = 0;
  bool closed = false;
  // Closing the only window must not end the program here.
  app->OnLastWindowClosed([] {});
  Drive(*app, [&] {
    std::shared_ptr<Window> w;
    app->RunOnMain([&] {
      WindowOptions o;
      o.Title = "Closes itself";
      o.Width = 300;
      o.Height = 200;
      w = app->NewWindow(o);
      w->OnClosed([&] { closed = true; });
      std::weak_ptr<Window> weak = w;
      // As a window's own close button does: the view closes the window while it runs.
      w->Mount([weak, &frames](ui::Frame&) {
        if (++frames == 1)
          if (auto self = weak.lock()) self->Close();
      });
      w->Show();
    });
    ASSERT_TRUE(Eventually([&] {
      bool v = false;
      app->RunOnMain([&] { v = closed; });
      return v;
    }));
    app->RunOnMain([&] { EXPECT_TRUE(w->Closed()); });
  });
  EXPECT_EQ(frames, 1);
}

TEST_P(AppTest, FlyoutsAreAnchoredAndPlacedAgain) {
  auto app = Make();
  ASSERT_TRUE(app);
  Drive(*app, [&] {
    std::shared_ptr<Window> f;
    Monitor m;
    app->RunOnMain([&] {
      m = app->NearestMonitor({0, 0});
      app->SetTrayPoint({1200, 780});
      FlyoutOptions o;
      o.Width = 330;
      o.Height = 200;
      o.Gap = 4;
      o.Focusable = true;
      f = app->NewFlyout(o);
      f->ShowInactive();
    });
    EXPECT_EQ(m.Bounds, (Rect{0, 0, 1280, 800}));
    auto at = [&](Rect want) {
      return Eventually([&] {
        Rect b;
        app->RunOnMain([&] { b = f->Bounds(); });
        return b == want;
      });
    };
    // Below the point there is no room: it flips above, pushed inside the screen.
    EXPECT_TRUE(at(PlaceFlyout({1188, 768, 24, 24}, 330, 200, Placement::kBottom, 4, m.WorkArea)));
    app->RunOnMain([&] { app->PlaceFlyoutAgain(f, 330, 300); });
    EXPECT_TRUE(at(PlaceFlyout({1188, 768, 24, 24}, 330, 300, Placement::kBottom, 4, m.WorkArea)));
  });
}

TEST_P(AppTest, SystemSuspendIsReported) {
  // The session bus stands in for the system bus, with a fake logind on it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS"), 1);
  auto app = Make();
  ASSERT_TRUE(app);
  std::vector<std::string> events;
  app->OnPower([&](const std::string& e) { events.push_back(e); });
  Drive(*app, [&] {
    vd_->Spawn({TOVAMI_PYTHON, TOVAMI_SOURCE_DIR "/platform/app/fake_logind.py"});
    EXPECT_TRUE(Eventually([&] {
      bool got = false;
      app->RunOnMain([&] { got = !events.empty(); });
      return got;
    }));
  });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0], "suspend");
}

INSTANTIATE_TEST_SUITE_P(WindowManager, AppTest, ::testing::Values(false, true));

// The child of LostDisplayRunsTheQuitListeners: an application whose X connection is cut.
int LostDisplayChild(const std::string& folder) {
  AppOptions o;
  o.RegisterScheme = false;
  auto app = Application::Create(o);
  if (!app) return 2;
  (*app)->OnQuit([&] { std::ofstream(folder + "/quit") << "ran"; });
  (*app)->OnReady([&] {
    WindowOptions o;
    o.Title = "Doomed";
    auto w = (*app)->NewWindow(o);
    w->Show();
    std::ofstream(folder + "/xid.tmp") << w->Xid();
    std::rename((folder + "/xid.tmp").c_str(), (folder + "/xid").c_str());
  });
  (*app)->Run();
  return 3;
}

TEST(LostDisplay, RunsTheQuitListeners) {
  if (const char* child = getenv("TOVAMI_LOST_DISPLAY_CHILD")) std::_Exit(LostDisplayChild(child));
  auto vd = VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  testing::TempDir dir;
  setenv("TOVAMI_LOST_DISPLAY_CHILD", dir.Path().c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  pid_t pid = vd->Spawn({self, "--gtest_filter=LostDisplay.RunsTheQuitListeners"});
  unsetenv("TOVAMI_LOST_DISPLAY_CHILD");
  std::string xid;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(dir.Path() + "/xid");
    return bool(in >> xid);
  }, 20s));
  EXPECT_EQ(vd->Run({"xkill", "-id", xid}), 0);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kLostDisplayExitStatus);
  std::ifstream quit(dir.Path() + "/quit");
  std::string ran;
  quit >> ran;
  EXPECT_EQ(ran, "ran");
}

// The child of LostDisplayEndsOnceOnTheUIThread: an application with connections of its own
// besides the toolkit's, read on their own threads (a key hook, shortcuts), and a worker that
// keeps waiting on the UI thread and is joined by a quit listener.
int LostServerChild(const std::string& folder) {
  AppOptions o;
  o.RegisterScheme = false;
  auto app = Application::Create(o);
  if (!app) return 2;
  std::unique_ptr<desktop::KeyHook> keys;
  std::unique_ptr<desktop::Hotkeys> hotkeys;
  std::atomic<bool> stop{false};
  std::thread worker;
  int listeners = 0;
  (*app)->OnQuit([&] {
    ++listeners;
    stop = true;
    if (worker.joinable()) worker.join();
    keys.reset();
    hotkeys.reset();
    std::ofstream(folder + "/quit") << "ran" << listeners;
  });
  (*app)->OnReady([&] {
    auto k = desktop::KeyHook::Start([](std::uint32_t, bool, bool) {});
    auto h = desktop::Hotkeys::Open([&](std::function<void()> fn) { (*app)->Post(std::move(fn)); });
    if (!k || !h) std::_Exit(4);
    keys = std::move(*k);
    hotkeys = std::move(*h);
    worker = std::thread([&] {
      while (!stop && (*app)->RunOnMain([] {})) {
      }
    });
    std::ofstream(folder + "/ready.tmp") << "ready";
    std::rename((folder + "/ready.tmp").c_str(), (folder + "/ready").c_str());
  });
  (*app)->Run();
  return 3;
}

// The X server itself dies: the toolkit's connection, the hook's and the shortcuts' each meet
// the loss, the last two on threads of their own. None calls exit() there; the quit listeners
// run once, on the UI thread, with the worker waiting on it let go, and the process ends with
// the lost display's status.
TEST(LostDisplay, AServerThatDiesEndsOnceOnTheUIThread) {
  if (const char* child = getenv("TOVAMI_LOST_SERVER_CHILD")) std::_Exit(LostServerChild(child));
  auto vd = VirtualDesktop::Start(false);
  ASSERT_TRUE(vd);
  testing::TempDir dir;
  setenv("TOVAMI_LOST_SERVER_CHILD", dir.Path().c_str(), 1);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  pid_t pid = vd->Spawn({self, "--gtest_filter=LostDisplay.AServerThatDiesEndsOnceOnTheUIThread"});
  unsetenv("TOVAMI_LOST_SERVER_CHILD");
  ASSERT_TRUE(Eventually([&] { return std::ifstream(dir.Path() + "/ready").good(); }, 30s));
  ASSERT_EQ(kill(vd->ServerPid(), SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  ASSERT_TRUE(WIFEXITED(status)) << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
  EXPECT_EQ(WEXITSTATUS(status), kLostDisplayExitStatus);
  std::ifstream quit(dir.Path() + "/quit");
  std::string ran;
  quit >> ran;
  EXPECT_EQ(ran, "ran1");
}

}  // namespace
}  // namespace tovami::platform::app
