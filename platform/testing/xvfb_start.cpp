/*
 * Serialises X server starts with an exclusive flock on one fixed file in /tmp, and asks the
 * kernel which process stands behind a display's socket.
 */
#include "platform/testing/xvfb_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

namespace tovami::platform::testing {

XvfbStartLock::XvfbStartLock() : fd_(::open("/tmp/tovami-xvfb-start.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
  // Blocks until any other holder lets go; with no descriptor the object holds no lock.
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

XvfbStartLock::~XvfbStartLock() {
  // Closing the descriptor releases the flock too.
  if (fd_ >= 0) ::close(fd_);
}

bool ServesDisplay(pid_t server, const std::string& number) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.X11-unix/X%s", number.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The peer pid exposes a socket that answers but belongs to another server.
  const bool ours = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == server;
  ::close(fd);
  return ours;
}

}  // namespace tovami::platform::testing
