// Hook latency: a key sent by another client until the hold-key callback has it, against a
// bare XInput2 raw-event loop on the same server. Reports the p95 of 50 presses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/infrastructure/windows/hold_hook.h"
#include "platform/desktop/testing/virtual_desktop.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace tovami::windows {
namespace {

using Clock = std::chrono::steady_clock;

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void Fire() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu);
    return count;
  }
  bool Wait(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(2), [&] { return count >= n; });
  }
};

// Presses and releases F8 50 times; gives the p95 of send-to-seen in microseconds.
double P95(Display* sender, Signal& seen, int per_key) {
  const KeyCode f8 = XKeysymToKeycode(sender, 0xffc5);
  std::vector<double> us;
  for (int i = 0; i < 50; ++i) {
    const int before = seen.Count();
    const auto t0 = Clock::now();
    XTestFakeKeyEvent(sender, f8, True, CurrentTime);
    XFlush(sender);
    if (!seen.Wait(before + per_key)) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    XTestFakeKeyEvent(sender, f8, False, CurrentTime);
    XFlush(sender);
    seen.Wait(before + 2 * per_key);
  }
  if (us.empty()) return -1;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_HoldKeyHook(benchmark::State& state) {
  auto vd = platform::desktop::testing::VirtualDesktop::Start();
  Display* sender = XOpenDisplay(nullptr);
  Signal seen;
  (void)StartHoldKeys({"f8"}, [&](const holdkey::HoldKey&, holdkey::Event) { seen.Fire(); });
  double p95 = 0;
  for (auto _ : state) p95 = P95(sender, seen, 1);
  state.counters["p95_us"] = p95;
  StopHold();
  XCloseDisplay(sender);
}
BENCHMARK(BM_HoldKeyHook)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BareXInput2(benchmark::State& state) {
  auto vd = platform::desktop::testing::VirtualDesktop::Start();
  Display* sender = XOpenDisplay(nullptr);
  Display* d = XOpenDisplay(nullptr);
  int opcode = 0, ev = 0, err = 0, major = 2, minor = 2;
  XQueryExtension(d, "XInputExtension", &opcode, &ev, &err);
  XIQueryVersion(d, &major, &minor);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  Signal seen;
  std::atomic<bool> quit{false};
  std::thread loop([&] {
    while (!quit) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == GenericEvent && e.xcookie.extension == opcode && XGetEventData(d, &e.xcookie)) {
        seen.Fire();
        XFreeEventData(d, &e.xcookie);
      }
    }
  });
  double p95 = 0;
  for (auto _ : state) p95 = P95(sender, seen, 1);
  state.counters["p95_us"] = p95;
  quit = true;
  XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, 0xffc5), True, CurrentTime);
  XTestFakeKeyEvent(sender, XKeysymToKeycode(sender, 0xffc5), False, CurrentTime);
  XFlush(sender);
  loop.join();
  XCloseDisplay(d);
  XCloseDisplay(sender);
}
BENCHMARK(BM_BareXInput2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovami::windows
