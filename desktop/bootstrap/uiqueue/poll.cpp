/*
 * Runs a thread that waits out each period, gathers with mu_ released and posts with it held;
 * stop_ and the thread handle are guarded by that same mutex.
 */
#include "desktop/bootstrap/uiqueue/poll.h"

#include <utility>

namespace tovami::bootstrap {

PermissionPoll::PermissionPoll(Post post, Gather gather, std::chrono::milliseconds period)
    : post_(std::move(post)), gather_(std::move(gather)), period_(period) {}

PermissionPoll::~PermissionPoll() { Stop(); }

void PermissionPoll::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void PermissionPoll::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // Moved out so the join happens without mu_, which Loop must take again before it can end.
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
}

bool PermissionPoll::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !stop_;
}

void PermissionPoll::Loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) break;
    lock.unlock();
    std::function<void()> closure = gather_ ? gather_() : nullptr;
    lock.lock();
    // Checked again under the lock: nothing is posted once Stop has begun.
    if (stop_) break;
    // Posting happens under mu_, so post_ must not call this object's Start, Stop or Running.
    if (closure) post_(std::move(closure));
  }
}

}  // namespace tovami::bootstrap
