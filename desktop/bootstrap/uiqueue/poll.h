// A ticker that posts to the UI thread: once every period, on its own thread, it gathers what
// the UI thread needs and posts it. Stopped and joined before its owner goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tovami::bootstrap {

// Once every period, on its own thread, runs `gather` and posts the closure it returns (none:
// nothing posted), until stopped. Stop (and the destructor) wakes the thread and joins it, so
// nothing is posted after Stop returns. The App gathers ReadConsents and posts
// RefreshPermissions, UpdateTray when something changed, and RefreshInputMethod.
class PermissionPoll {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Gather = std::function<std::function<void()>()>;
  PermissionPoll(Post post, Gather gather, std::chrono::milliseconds period = std::chrono::seconds(1));
  ~PermissionPoll();
  PermissionPoll(const PermissionPoll&) = delete;
  PermissionPoll& operator=(const PermissionPoll&) = delete;

  void Start();  // a second Start while running does nothing
  void Stop();
  bool Running() const;

 private:
  void Loop();
  Post post_;
  Gather gather_;
  std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tovami::bootstrap
