// Ctrl-C and the service manager's stop for the speech server: the first SIGINT or SIGTERM
// calls a handler on a thread of its own, a second one ends the process at once.
#pragma once

#include <atomic>
#include <functional>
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

}  // namespace tovami::platform
