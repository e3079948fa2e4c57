#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "platform/desktop/keyboard.h"
#include "platform/desktop/raw_events_x11.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

using Clock = std::chrono::steady_clock;
// A ledger entry the server never echoed is forgotten after this long.
constexpr auto kLedgerLife = std::chrono::seconds(2);

struct Sent {
  unsigned keycode;
  bool down;
  Clock::time_point at;
};

// Our own injected keys, oldest first, shared by every keyboard and hook of the process.
struct Ledger {
  std::mutex mu;
  std::deque<Sent> sent;

  void Add(unsigned keycode, bool down) {
    std::lock_guard lock(mu);
    sent.push_back({keycode, down, Clock::now()});
  }
  // Consumes the oldest entry when it is this event.
  bool Match(unsigned keycode, bool down) {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    while (!sent.empty() && now - sent.front().at > kLedgerLife) sent.pop_front();
    if (sent.empty() || sent.front().keycode != keycode || sent.front().down != down) return false;
    sent.pop_front();
    return true;
  }
};

Ledger& TheLedger() {
  static Ledger* ledger = new Ledger();
  return *ledger;
}

class X11Keyboard final : public Keyboard {
 public:
  explicit X11Keyboard(Display* d) : d_(d) {}
  ~X11Keyboard() override { CloseX11Display(d_); }

  bool Send(const std::vector<KeyStroke>& strokes) override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return false;
    std::vector<KeyCode> codes;
    for (const auto& s : strokes) {
      KeyCode kc = XKeysymToKeycode(d_, s.keysym);
      if (kc == 0) return false;
      codes.push_back(kc);
    }
    ScopedErrorTrap trap(d_);
    for (std::size_t i = 0; i < strokes.size(); ++i) {
      TheLedger().Add(codes[i], strokes[i].down);
      if (!XTestFakeKeyEvent(d_, codes[i], strokes[i].down ? True : False, CurrentTime)) return false;
    }
    XFlush(d_);
    return !trap.Failed() && !DisplayLost(d_);
  }

  std::vector<std::uint32_t> HeldKeysyms() override {
    std::lock_guard lock(mu_);
    if (DisplayLost(d_)) return {};
    char keys[32] = {};
    XQueryKeymap(d_, keys);
    std::vector<std::uint32_t> out;
    for (int kc = 8; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8))) {
        KeySym sym = XkbKeycodeToKeysym(d_, KeyCode(kc), 0, 0);
        if (sym != NoSymbol) out.push_back(std::uint32_t(sym));
      }
    return out;
  }

 private:
  std::mutex mu_;
  Display* d_;
};

// The slave keyboard XTest injects through.
int XTestKeyboard(Display* d) {
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
  int id = -1;
  for (int i = 0; i < n; ++i)
    if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos) id = info[i].deviceid;
  XIFreeDeviceInfo(info);
  return id;
}

class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook(std::unique_ptr<RawEvents> events, Callback cb) : cb_(std::move(cb)), events_(std::move(events)) {
    Display* d = events_->Display();
    const int xtest = XTestKeyboard(d);
    events_->Run([this, d, xtest](int evtype, const XIRawEvent& raw) {
      // Each key comes from its slave and again from the master: keep the slave's.
      if ((evtype != XI_RawKeyPress && evtype != XI_RawKeyRelease) || raw.deviceid != raw.sourceid) return;
      const bool down = evtype == XI_RawKeyPress;
      const unsigned kc = unsigned(raw.detail);
      const bool ours = raw.sourceid == xtest && TheLedger().Match(kc, down);
      cb_(std::uint32_t(XkbKeycodeToKeysym(d, KeyCode(kc), 0, 0)), down, ours);
    });
  }

 private:
  Callback cb_;
  std::unique_ptr<RawEvents> events_;  // last: its thread calls cb_ until it is gone
};

}  // namespace

support::Result<std::unique_ptr<Keyboard>> Keyboard::Open(const std::string& display) {
  Display* d = OpenDisplayRetrying(display);
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    CloseX11Display(d);
    return support::Fail(support::NewError("the X server has no XTest extension"));
  }
  return std::unique_ptr<Keyboard>(new X11Keyboard(d));
}

support::Result<std::unique_ptr<KeyHook>> KeyHook::Start(Callback callback, const std::string& display) {
  auto events = RawEvents::Open(display, {XI_RawKeyPress, XI_RawKeyRelease}, "the raw key events");
  if (!events) return support::Fail(events.error());
  return std::unique_ptr<KeyHook>(new X11KeyHook(std::move(*events), std::move(callback)));
}

}  // namespace tovami::platform::desktop
