#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/desktop/overlay.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

// Without a window manager nothing keeps a toolkit from focusing the overlay when it shows it:
// a watch on the overlay hands the focus back to whoever had it last. It ends with the window.
class FocusKeeper {
 public:
  static void Watch(Window overlay, const std::string& display) {
    {
      std::lock_guard lock(Mu());
      if (!Watched().insert(overlay).second) return;
    }
    std::thread([overlay, display] {
      Run(overlay, display);
      std::lock_guard lock(Mu());
      Watched().erase(overlay);
    }).detach();
  }

 private:
  static std::mutex& Mu() {
    static auto* mu = new std::mutex();
    return *mu;
  }
  static std::set<Window>& Watched() {
    static auto* set = new std::set<Window>();
    return *set;
  }
  static bool WindowManagerRuns(Display* d) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False),
                                          0, 1, False, XA_WINDOW, &actual, &format, &n, &after, &data) == Success &&
                       data && n == 1;
    if (data) XFree(data);
    return found;
  }
  static void Run(Window overlay, const std::string& display) {
    Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) return;
    {
      ScopedErrorTrap trap(d);
      XSelectInput(d, overlay, FocusChangeMask | StructureNotifyMask);
      if (trap.Failed()) {  // already gone
        XCloseDisplay(d);
        return;
      }
    }
    Window last = 0;
    const int xfd = ConnectionNumber(d);
    for (bool alive = true; alive;) {
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == overlay) alive = false;
      }
      if (!alive) break;
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      if (focus == overlay) {
        if (last != 0 && !WindowManagerRuns(d)) {
          ScopedErrorTrap trap(d);
          XSetInputFocus(d, last, RevertToParent, CurrentTime);
          if (trap.Failed()) last = 0;  // the old holder is gone
        }
      } else if (focus != None && focus != PointerRoot) {
        last = focus;
      }
      // The focus is followed at least every 50 ms; a focus event on the overlay wakes at once.
      pollfd p{xfd, POLLIN, 0};
      poll(&p, 1, 50);
    }
    XCloseDisplay(d);
  }
};

}  // namespace

void ConfigureOverlay(std::uint64_t window, const std::string& display) {
  InstallX11ErrorHandler();
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d || window == 0) {
    if (d) XCloseDisplay(d);
    return;
  }
  const Window w = Window(window);
  XWMHints* hints = XGetWMHints(d, w);
  XWMHints fresh{};
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= InputHint;
  h->input = False;
  XSetWMHints(d, w, h);
  if (hints) XFree(hints);

  // A window manager would still offer the focus through this protocol.
  const Atom take_focus = XInternAtom(d, "WM_TAKE_FOCUS", False);
  Atom* protocols = nullptr;
  int n = 0;
  if (XGetWMProtocols(d, w, &protocols, &n)) {
    std::vector<Atom> kept;
    for (int i = 0; i < n; ++i)
      if (protocols[i] != take_focus) kept.push_back(protocols[i]);
    XSetWMProtocols(d, w, kept.data(), int(kept.size()));
    XFree(protocols);
  }
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom utility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&utility), 1);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  const Atom states[] = {XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False),
                         XInternAtom(d, "_NET_WM_STATE_SKIP_PAGER", False),
                         XInternAtom(d, "_NET_WM_STATE_ABOVE", False)};
  XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states), 3);
  // A mapped window's state changes only through the window manager.
  for (Atom s : states) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = state;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // add
    ev.xclient.data.l[1] = long(s);
    ev.xclient.data.l[3] = 1;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }
  XSync(d, False);
  XCloseDisplay(d);
  FocusKeeper::Watch(w, display);
}

}  // namespace tovami::platform::desktop
