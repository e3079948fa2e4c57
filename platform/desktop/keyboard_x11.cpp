#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/desktop/keyboard.h"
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

Display* OpenX(const std::string& name) {
  InstallX11ErrorHandler();
  // A busy server now and then refuses a connection; a short retry gets through.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str())) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

class X11Keyboard final : public Keyboard {
 public:
  explicit X11Keyboard(Display* d) : d_(d) {}
  ~X11Keyboard() override { XCloseDisplay(d_); }

  bool Send(const std::vector<KeyStroke>& strokes) override {
    std::lock_guard lock(mu_);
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
    return !trap.Failed();
  }

  std::vector<std::uint32_t> HeldKeysyms() override {
    std::lock_guard lock(mu_);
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

class X11KeyHook final : public KeyHook {
 public:
  X11KeyHook(Display* d, Callback cb, int opcode, int xtest_device, int quit_read, int quit_write)
      : opcode_(opcode), d_(d), cb_(std::move(cb)), xtest_(xtest_device), quit_read_(quit_read), quit_write_(quit_write) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~X11KeyHook() override {
    (void)!write(quit_write_, "q", 1);
    thread_.join();
    close(quit_read_);
    close(quit_write_);
    XCloseDisplay(d_);
  }

 private:
  void Loop() {
    const int xfd = ConnectionNumber(d_);
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
        if (!XGetEventData(d_, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
          auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
          // Each key comes from its slave and again from the master: keep the slave's.
          if (raw->deviceid != raw->sourceid) {
            XFreeEventData(d_, &ev.xcookie);
            continue;
          }
          const bool down = ev.xcookie.evtype == XI_RawKeyPress;
          const unsigned kc = unsigned(raw->detail);
          const bool ours = raw->sourceid == xtest_ && TheLedger().Match(kc, down);
          const KeySym sym = XkbKeycodeToKeysym(d_, KeyCode(kc), 0, 0);
          XFreeEventData(d_, &ev.xcookie);
          cb_(std::uint32_t(sym), down, ours);
          continue;
        }
        XFreeEventData(d_, &ev.xcookie);
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {quit_read_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  const int opcode_;
  Display* d_;
  Callback cb_;
  int xtest_;
  int quit_read_, quit_write_;
  std::thread thread_;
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

}  // namespace

support::Result<std::unique_ptr<Keyboard>> Keyboard::Open(const std::string& display) {
  Display* d = OpenX(display);
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("the X server has no XTest extension"));
  }
  return std::unique_ptr<Keyboard>(new X11Keyboard(d));
}

support::Result<std::unique_ptr<KeyHook>> KeyHook::Start(Callback callback, const std::string& display) {
  Display* d = OpenX(display);
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  int opcode = 0, ev = 0, err = 0;
  int major = 2, minor = 2;  // raw events name their source device from 2.1 on
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("the X server has no XInput 2"));
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllDevices, int(sizeof mask_bits), mask_bits};
  if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("the raw key events could not be selected"));
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("no pipe for the key hook"));
  }
  return std::unique_ptr<KeyHook>(new X11KeyHook(d, std::move(callback), opcode, XTestKeyboard(d), p[0], p[1]));
}

}  // namespace tovami::platform::desktop
