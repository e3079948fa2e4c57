// X errors never end the process: windows vanish between two calls all the time.
#pragma once

#include <X11/Xlib.h>

namespace tovami::platform::desktop {

// Installs, once, a handler that counts errors instead of exiting.
void InstallX11ErrorHandler();
unsigned long X11ErrorCount();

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
