#include "platform/desktop/x11_errors.h"

#include <atomic>
#include <mutex>
#include <set>

namespace tovami::platform::desktop {
namespace {

std::atomic<unsigned long> g_errors{0};
std::atomic<void (*)()> g_lost_handler{nullptr};

int CountError(Display*, XErrorEvent*) {
  g_errors.fetch_add(1);
  return 0;
}

// Xlib's default prints and exits; the exit handler of each connection decides instead.
int KeepGoing(Display*) { return 0; }

// The lost connections. One is never closed, so its address is never reused.
struct LostSet {
  std::mutex mu;
  std::set<Display*> displays;
};

LostSet& Lost() {
  static LostSet* lost = new LostSet();
  return *lost;
}

void MarkLost(Display* d, void*) {
  {
    std::lock_guard lock(Lost().mu);
    Lost().displays.insert(d);
  }
  if (auto* handler = g_lost_handler.load()) handler();
}

}  // namespace

void InstallX11ErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(CountError);
    XSetIOErrorHandler(KeepGoing);
  });
}

unsigned long X11ErrorCount() { return g_errors.load(); }

void SetServerLostHandler(void (*handler)()) { g_lost_handler.store(handler); }

Display* OpenX11Display(const std::string& display) {
  InstallX11ErrorHandler();
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (d) ReportServerLoss(d);
  return d;
}

void ReportServerLoss(Display* d) {
  InstallX11ErrorHandler();
  XSetIOErrorExitHandler(d, MarkLost, nullptr);
}

bool DisplayLost(Display* d) {
  std::lock_guard lock(Lost().mu);
  return Lost().displays.count(d) != 0;
}

void CloseX11Display(Display* d) {
  if (d && !DisplayLost(d)) XCloseDisplay(d);
}

}  // namespace tovami::platform::desktop
