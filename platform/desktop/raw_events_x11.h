// Raw XInput 2 events of the whole screen, read on a thread and a display connection of their
// own: what the key hook and the button hook stand on.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "core/support/error.h"

namespace tovami::platform::desktop {

// Opens `display` (retrying a busy server briefly), with the X error handlers installed and its
// loss reported (OpenX11Display); null when it cannot be opened.
Display* OpenDisplayRetrying(const std::string& display);

class RawEvents {
 public:
  // Called on the reader's thread with each selected raw event, before its data is freed.
  using Handler = std::function<void(int evtype, const XIRawEvent& raw)>;

  // Opens the display and selects `events` (XI_Raw…) on its root window; `what` names them in
  // the failure ("the raw key events could not be selected"). Nothing is read before Run.
  static support::Result<std::unique_ptr<RawEvents>> Open(const std::string& display,
                                                          std::initializer_list<int> events, const char* what);
  ~RawEvents();  // ends the thread, waits for it and closes the display (a lost one is left)
  RawEvents(const RawEvents&) = delete;
  RawEvents& operator=(const RawEvents&) = delete;

  // The reader's own connection, for look-ups before Run and from the handler.
  ::Display* Display() const { return d_; }
  // Starts the thread; once only.
  void Run(Handler handler);

 private:
  RawEvents(::Display* d, int opcode, int quit_read, int quit_write)
      : d_(d), opcode_(opcode), quit_read_(quit_read), quit_write_(quit_write) {}
  void Loop();

  ::Display* d_;
  const int opcode_;
  int quit_read_, quit_write_;
  Handler handler_;
  std::thread thread_;
};

}  // namespace tovami::platform::desktop
