// For the controllers' tests: a stand-in UI thread with the App's post and timed post, and
// helpers that run a step on it and wait for a condition evaluated there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/wait.h"

namespace tovami::bootstrap::testing {

class TestLoop {
 public:
  using Clock = std::chrono::steady_clock;
  TestLoop() {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        if (stop_) return;
        if (queue_.empty()) {
          cv_.wait(lock);
          continue;
        }
        auto it = queue_.begin();
        if (it->first.first > Clock::now()) {
          cv_.wait_until(lock, it->first.first);
          continue;
        }
        auto fn = std::move(it->second);
        queue_.erase(it);
        lock.unlock();
        fn();
        lock.lock();
      }
    });
  }
  ~TestLoop() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void Post(std::function<void()> fn) { PostAfter(std::chrono::milliseconds(0), std::move(fn)); }
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.emplace(std::make_pair(Clock::now() + delay, next_++), std::move(fn));
    cv_.notify_all();
  }
  // Runs `fn` on the loop and waits for it.
  void Sync(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    Post([&] {
      fn();
      std::lock_guard l(m);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock l(m);
    ASSERT_TRUE(tovami::testsupport::WaitFor(done_cv, l, [&] { return done; })) << "the step did not run on the loop";
  }
  // Waits until `pred`, evaluated on the loop, holds; false after `limit`.
  bool Until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return testsupport::Eventually(
        [&] {
          bool ok = false;
          Sync([&] { ok = pred(); });
          return ok;
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, unsigned long>, std::function<void()>> queue_;
  unsigned long next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tovami::bootstrap::testing
