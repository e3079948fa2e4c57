#include "platform/desktop/testing/window_manager_ready.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <thread>

namespace tovami::platform::desktop::testing {
namespace {

// The window a property of type WINDOW names, or 0.
::Window WindowProperty(Display* d, ::Window w, Atom name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window out = 0;
  if (XGetWindowProperty(d, w, name, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1)
    out = *reinterpret_cast<::Window*>(data);
  if (data) XFree(data);
  return out;
}

bool HasProperty(Display* d, ::Window w, Atom name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool has = XGetWindowProperty(d, w, name, 0, 4, False, AnyPropertyType, &type, &format, &count, &after,
                                      &data) == Success &&
                   type != None;
  if (data) XFree(data);
  return has;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool WaitForWindowManager(const std::string& display, std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  // The check window may be gone between reading the root's property and reading its own.
  auto* previous = XSetErrorHandler(IgnoreErrors);
  const auto until = std::chrono::steady_clock::now() + limit;
  const ::Window root = DefaultRootWindow(d);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom request = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  bool ready = false;
  // First the manager names itself on the root window (it owns the screen from then on).
  while (!ready && std::chrono::steady_clock::now() < until) {
    const ::Window wm = WindowProperty(d, root, check);
    ready = wm && WindowProperty(d, wm, check) == wm;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ready) {
    // Then it answers a request from its event loop: start-up, with its focus reset, is over.
    // What arrives while it starts may go unanswered, so the request is sent again.
    XSetWindowAttributes attributes{};
    const ::Window probe = XCreateWindow(d, root, 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent, 0,
                                         &attributes);
    ready = false;
    for (int round = 0; !ready && std::chrono::steady_clock::now() < until; ++round) {
      if (round % 10 == 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = probe;
        e.xclient.message_type = request;
        e.xclient.format = 32;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(d);
      }
      ready = HasProperty(d, probe, extents);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XDestroyWindow(d, probe);
  }
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return ready;
}

}  // namespace tovami::platform::desktop::testing
