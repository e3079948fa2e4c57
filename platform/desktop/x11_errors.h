// X errors never end the process: windows vanish between two calls all the time. Nor does a
// lost X server end it from the thread that met it: Xlib's own handlers call exit() there, so
// the exit handlers would run beside threads still at work. Every connection reports the loss
// to the one handler the program sets, and is marked lost.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace tovami::platform::desktop {

// Installs, once, a handler that counts errors instead of exiting, and an I/O error handler
// that does not exit.
void InstallX11ErrorHandler();
unsigned long X11ErrorCount();

// What a lost server does in this program: run on the thread whose connection met the loss,
// from inside Xlib, once per connection; it must not call Xlib on that connection. Null (the
// default): a loss only marks its connection.
void SetServerLostHandler(void (*handler)());

// Opens `display` (empty: $DISPLAY) with the error handlers installed and its loss reported;
// null when it cannot be opened.
Display* OpenX11Display(const std::string& display);
// Makes a lost `d` report to the handler and be marked instead of exiting: for a connection
// opened elsewhere, right after it was opened.
void ReportServerLoss(Display* d);
// Whether `d` met the loss. From then on Xlib keeps it locked for the thread that met it: no
// other thread may call Xlib on it, not even XCloseDisplay, so its owner checks this (under
// the lock it holds around its calls) before each use.
bool DisplayLost(Display* d);
// XCloseDisplay, unless the connection was lost: that one is left as it is.
void CloseX11Display(Display* d);

// Whether an X error arrived between construction and Failed() (which syncs first).
class ScopedErrorTrap {
 public:
  explicit ScopedErrorTrap(Display* d) : d_(d), start_(X11ErrorCount()) {}
  bool Failed() {
    XSync(d_, False);
    return X11ErrorCount() != start_;
  }

 private:
  Display* d_;
  unsigned long start_;
};

}  // namespace tovami::platform::desktop
