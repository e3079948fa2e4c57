// For tests: the UI thread of a test, where posted steps wait until the test runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/bootstrap/updates.h"

namespace tovami::bootstrap::testing {

struct UiQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> steps;
  std::atomic<int> posted{0};
  PostFunc Post() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mu);
      ++posted;
      steps.push_back(std::move(fn));
      cv.notify_all();
    };
  }
  // Runs posted steps until `done` holds; false when it does not within the time.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return !steps.empty(); })) continue;
      auto fn = std::move(steps.front());
      steps.pop_front();
      lock.unlock();
      fn();
    }
    return true;
  }
};

}  // namespace tovami::bootstrap::testing
