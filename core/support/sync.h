// Small concurrency pieces: a bounded queue that never blocks its producer, a one-slot signal
// and a group of tasks that can be waited for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "core/support/context.h"

namespace tovami::support {

// A FIFO of at most `capacity` items. TryPush never blocks: a full or closed queue refuses
// the item, so a real-time producer (the audio callback) can report the overflow itself.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for an item; none when the context is done, or when the queue is closed and drained.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    if (items_.empty() || ctx.Done()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Refuses further pushes; items already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A one-slot signal: Notify sets the slot without blocking (repeats collapse into one), Wait
// takes it.
class Signal {
 public:
  void Notify();
  // True when the slot was taken; false when the context was done first.
  bool Wait(const Context& ctx);
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Tasks on their own threads, with a count of those still running that can be waited for.
// The destructor waits for every task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  void Go(std::function<void()> task);
  void Wait();
  // False when the tasks did not all end within `timeout`.
  bool WaitFor(Duration timeout);
  std::size_t Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace tovami::support
