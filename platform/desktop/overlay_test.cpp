#include "platform/desktop/overlay.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop/desktop.h"
#include "platform/desktop/testing/virtual_desktop.h"
#include "testsupport/wait.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tovami::platform::desktop {
namespace {

std::vector<Atom> Atoms(Display* d, Window w, const char* name) {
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

class OverlayTest : public ::testing::TestWithParam<bool> {};

TEST_P(OverlayTest, ShowingTheOverlayKeepsTheEntryFocused) {
  auto vd = testing::VirtualDesktop::Start(GetParam());
  ASSERT_TRUE(vd);
  auto win = vd->Window({"entry:plain"});
  ASSERT_TRUE(win);
  vd->Run({"xdotool", "windowactivate", "--sync", std::to_string(win->Window())});
  ASSERT_EQ(vd->Run({"xdotool", "windowfocus", "--sync", std::to_string(win->Window())}), 0);
  ASSERT_TRUE(win->Focus("plain"));
  auto desktop = *OpenDesktop();
  auto focused = [&] {
    auto e = desktop->FocusedElement(std::uint32_t(win->Pid()));
    return desktop->Foreground() == win->Window() && e && e->role == "text";
  };
  // The accessibility bus of a loaded machine can take seconds to report the focus.
  testsupport::Eventually([&] { return focused(); }, std::chrono::seconds(60), std::chrono::milliseconds(25));
  ASSERT_TRUE(focused());

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window overlay = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 40, 0, 0, 0);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False), take = XInternAtom(d, "WM_TAKE_FOCUS", False);
  Atom protocols[] = {del, take};
  XSetWMProtocols(d, overlay, protocols, 2);
  XSync(d, False);
  ConfigureOverlay(overlay);
  ConfigureOverlay(overlay);  // twice leaves the same style
  XWMHints* hints = XGetWMHints(d, overlay);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
  EXPECT_EQ(Atoms(d, overlay, "_NET_WM_WINDOW_TYPE"),
            std::vector<Atom>{XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False)});
  EXPECT_EQ(Atoms(d, overlay, "_NET_WM_STATE").size(), 3u);
  Atom* got = nullptr;
  int n = 0;
  ASSERT_TRUE(XGetWMProtocols(d, overlay, &got, &n));
  EXPECT_EQ(std::vector<Atom>(got, got + n), std::vector<Atom>{del});
  XFree(got);

  XMapRaised(d, overlay);
  XSync(d, False);
  // Shown first (a window manager maps it when it has handled the request); then the entry is
  // watched for a while, since a focus change takes a moment to reach its accessibility state
  // and a focus that stays has no event to wait for.
  ASSERT_TRUE(testsupport::Eventually([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, overlay, &a) && a.map_state == IsViewable;
  }, testsupport::kWaitBound, std::chrono::milliseconds(25)));
  EXPECT_FALSE(testsupport::Eventually([&] { return !focused(); }, std::chrono::milliseconds(400),
                                       std::chrono::milliseconds(25)));
  EXPECT_TRUE(focused());
  XDestroyWindow(d, overlay);
  XCloseDisplay(d);
  ConfigureOverlay(overlay);  // gone: nothing happens
}

INSTANTIATE_TEST_SUITE_P(WindowManager, OverlayTest, ::testing::Values(false, true));

}  // namespace
}  // namespace tovami::platform::desktop
