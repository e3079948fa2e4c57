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

// Ends the reading side of this process's TCP connection with that peer on that local port, so
// that a thread blocked reading it returns while the connection can still be written; false when
// there is no such connection.
bool ShutConnectionReading(const std::string& peer_address, int peer_port, int local_port);

}  // namespace tovami::platform
