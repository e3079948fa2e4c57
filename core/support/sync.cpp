/*
 * Implements the signal and the task group, each as state under a mutex with a condition variable
 * that announces changes. Waiters test the state under the lock, so a change made before they
 * arrive is not lost.
 */
#include "core/support/sync.h"

#include <thread>

namespace tovami::support {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_one();
}

bool Signal::Wait(const Context& ctx) {
  // Wakes the wait below when the context ends.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_ || ctx.Done(); });
  // A set slot wins even if the context is done too.
  if (!set_) return false;
  set_ = false;
  return true;
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  bool was = set_;
  set_ = false;
  return was;
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> task) {
  {
    // Counted before the thread starts, so a Wait right after Go sees the task.
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    // Destroys the task's captures while it still counts as running.
    task = nullptr;
    // Nothing of the group is touched after this, so the group may be destroyed at once.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

bool TaskGroup::WaitFor(Duration timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tovami::support
