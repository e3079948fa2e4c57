#include "platform/desktop/x11_errors.h"

#include <atomic>
#include <mutex>

namespace tovami::platform::desktop {
namespace {

std::atomic<unsigned long> g_errors{0};

int CountError(Display*, XErrorEvent*) {
  g_errors.fetch_add(1);
  return 0;
}

}  // namespace

void InstallX11ErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(CountError);
  });
}

unsigned long X11ErrorCount() { return g_errors.load(); }

}  // namespace tovami::platform::desktop
