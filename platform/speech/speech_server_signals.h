// Ctrl-C and the service manager's stop for the speech server: the first SIGINT or SIGTERM
// calls a handler on a thread of its own, a second one ends the process at once.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace tovami::platform {

class StopSignals {
 public:
  // Blocks both signals on the calling thread, so make it before any other thread: threads
  // started later inherit the mask and the signals reach only the waiting thread.
  explicit StopSignals(std::function<void()> on_first);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait();
  std::function<void()> on_first_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// The descriptor of this process's TCP connection with that peer on that local port, or -1. It
// is found by the socket's inode (/proc/net/tcp and tcp6) among the links of /proc/self/fd,
// without any call on another thread's descriptors; call it on the thread that holds the
// connection open, so that the number stays this connection's while it is used.
int own_connection_socket(const std::string& peer_address, int peer_port, int local_port);

// Ends the reading side of a connected socket, so that a thread blocked reading it returns while
// the connection can still be written; the caller holds the socket open meanwhile.
bool shut_socket_reading(int socket);

// Ends both sides of a connected socket, so that a thread blocked reading or writing it returns
// whatever the peer does; the caller holds the socket open meanwhile.
bool shut_socket(int socket);

// The first byte that has come on a connected socket and is not read yet, left there; -1 when
// none has.
int next_byte(int socket);

}  // namespace tovami::platform
