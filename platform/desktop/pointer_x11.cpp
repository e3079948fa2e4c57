#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/desktop/pointer.h"
#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {
namespace {

class X11ButtonHook final : public ButtonHook {
 public:
  X11ButtonHook(Display* d, std::function<void()> cb, int opcode, int quit_read, int quit_write)
      : opcode_(opcode), d_(d), cb_(std::move(cb)), quit_read_(quit_read), quit_write_(quit_write) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~X11ButtonHook() override {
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
        bool left_up = false;
        if (ev.xcookie.evtype == XI_RawButtonRelease) {
          auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
          // Each release comes from its slave device and again from the master: keep one.
          left_up = raw->deviceid == raw->sourceid && raw->detail == 1;
        }
        XFreeEventData(d_, &ev.xcookie);
        if (left_up) cb_();
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {quit_read_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  const int opcode_;
  Display* d_;
  std::function<void()> cb_;
  int quit_read_, quit_write_;
  std::thread thread_;
};

}  // namespace

support::Result<std::unique_ptr<ButtonHook>> ButtonHook::Start(std::function<void()> released, const std::string& display) {
  InstallX11ErrorHandler();
  Display* d = nullptr;
  // A busy server now and then refuses a connection; a short retry gets through.
  for (int attempt = 0; attempt < 5 && !d; ++attempt) {
    d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  int opcode = 0, ev = 0, err = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("the X server has no XInput 2"));
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllDevices, int(sizeof mask_bits), mask_bits};
  if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("the raw button events could not be selected"));
  }
  XSync(d, False);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    XCloseDisplay(d);
    return support::Fail(support::NewError("no pipe for the button hook"));
  }
  return std::unique_ptr<ButtonHook>(new X11ButtonHook(d, std::move(released), opcode, p[0], p[1]));
}

}  // namespace tovami::platform::desktop
