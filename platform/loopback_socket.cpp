/*
 * Answers small questions about IP sockets with plain system calls: which address a descriptor is
 * bound to, and whether a numeric host and port accept a TCP connection in time. Failures come
 * back as errors carrying the system's text.
 */
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovami::platform {

// For a socket bound to port 0 this gives the port the kernel chose.
support::Result<SocketAddress> LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return support::Fail(support::NewError(std::string("getsockname: ") + std::strerror(errno)));
  char buf[INET6_ADDRSTRLEN] = {};
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    out.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    out.port = ntohs(in6->sin6_port);
  } else {
    return support::Fail(support::NewError("socket is not an IP socket"));
  }
  out.host = buf;
  return out;
}

support::Err ProbeConnect(const std::string& host, int port, support::Duration timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    return support::NewError("not a numeric address: " + host);
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return support::NewError(std::string("socket: ") + std::strerror(errno));
  support::Err err;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // The socket is non-blocking, so EINPROGRESS means the connection is still being made, not
    // that it failed.
    if (errno != EINPROGRESS) {
      err = support::NewError(std::string("connect: ") + std::strerror(errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      int r = poll(&p, 1, ms);
      int so = 0;
      socklen_t sl = sizeof so;
      // A failed connection also makes the socket writable, so poll's success proves nothing until
      // SO_ERROR reads 0. A refused port gives so = ECONNREFUSED, while errno serves when poll or
      // getsockopt itself failed.
      if (r == 0) {
        err = support::NewError("connect: timed out");
      } else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &sl) != 0 || so != 0) {
        err = support::NewError(std::string("connect: ") + std::strerror(so != 0 ? so : errno));
      }
    }
  }
  close(fd);
  return err;
}

// Takes effect only when set before bind.
void ReuseAddress(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace tovami::platform
