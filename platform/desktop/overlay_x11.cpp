#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

#include "platform/desktop/overlay.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {

void ConfigureOverlay(std::uint64_t window, const std::string& display) {
  Display* d = OpenX11Display(display);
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
  CloseX11Display(d);
}

}  // namespace tovami::platform::desktop
