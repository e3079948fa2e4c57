// What every test X server start shares: one start at a time on this machine, and a check that
// the display a server named is really its own.
#pragma once
#include <sys/types.h>

#include <string>

namespace tovami::platform::testing {

// X servers that tests start at the same moment can both take one display number, and the one
// that loses it may remove the other's socket: each start holds this lock until its server has
// named its display.
class XvfbStartLock {
 public:
  XvfbStartLock();
  ~XvfbStartLock();
  XvfbStartLock(const XvfbStartLock&) = delete;
  XvfbStartLock& operator=(const XvfbStartLock&) = delete;

 private:
  int fd_;
};

// Whether display `number`'s socket is the one `server` listens on.
bool ServesDisplay(pid_t server, const std::string& number);

}  // namespace tovami::platform::testing
