#include "platform/desktop/raw_events_x11.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "platform/desktop/x11_errors.h"

namespace tovami::platform::desktop {

Display* OpenDisplayRetrying(const std::string& display) {
  // A busy server now and then refuses a connection; a short retry gets through.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Display* d = OpenX11Display(display)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

support::Result<std::unique_ptr<RawEvents>> RawEvents::Open(const std::string& display,
                                                            std::initializer_list<int> events, const char* what) {
  ::Display* d = OpenDisplayRetrying(display);
  if (!d) return support::Fail(support::NewError("cannot open the X display: is DISPLAY set?"));
  int opcode = 0, ev = 0, err = 0;
  int major = 2, minor = 2;  // raw events name their source device from 2.1 on
  if (!XQueryExtension(d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(d, &major, &minor) != Success) {
    CloseX11Display(d);
    return support::Fail(support::NewError("the X server has no XInput 2"));
  }
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  for (int e : events) XISetMask(mask_bits, e);
  XIEventMask mask{XIAllDevices, int(sizeof mask_bits), mask_bits};
  if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) {
    CloseX11Display(d);
    return support::Fail(support::NewError(std::string(what) + " could not be selected"));
  }
  XSync(d, False);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    CloseX11Display(d);
    return support::Fail(support::NewError(std::string("no pipe for reading ") + what));
  }
  return std::unique_ptr<RawEvents>(new RawEvents(d, opcode, p[0], p[1]));
}

RawEvents::~RawEvents() {
  if (thread_.joinable()) {
    (void)!write(quit_write_, "q", 1);
    thread_.join();
  }
  close(quit_read_);
  close(quit_write_);
  CloseX11Display(d_);
}

void RawEvents::Run(Handler handler) {
  handler_ = std::move(handler);
  thread_ = std::thread([this] { Loop(); });
}

void RawEvents::Loop() {
  const int xfd = ConnectionNumber(d_);
  for (;;) {
    // Lost before the thread started, the connection is not this thread's to touch.
    while (!DisplayLost(d_) && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
      if (!XGetEventData(d_, &ev.xcookie)) continue;
      handler_(ev.xcookie.evtype, *static_cast<const XIRawEvent*>(ev.xcookie.data));
      XFreeEventData(d_, &ev.xcookie);
    }
    // A lost server reads as ever ready: from then on only the quit pipe is waited on.
    const bool lost = DisplayLost(d_);
    pollfd fds[2] = {{quit_read_, POLLIN, 0}, {xfd, POLLIN, 0}};
    if (poll(fds, lost ? 1 : 2, -1) < 0) continue;
    if (fds[0].revents) return;
  }
}

}  // namespace tovami::platform::desktop
