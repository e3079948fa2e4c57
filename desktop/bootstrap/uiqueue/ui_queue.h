// The shell's one way from any thread to the UI thread. Closures are queued, a drain thread
// hands them to the UI thread in batches (posting order, one batch at a time, each batch
// ending with one invalidate), and closures posted while a batch runs form the next batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovami::bootstrap {


class UiThreadQueue {
 public:
  // Runs `fn` on the UI thread and waits for it; false when the UI loop has ended and `fn`
  // will not run (the framework's run-on-main).
  using RunOnMain = std::function<bool(std::function<void()>)>;

  UiThreadQueue(RunOnMain runOnMain, std::function<void()> invalidate);
  ~UiThreadQueue();
  UiThreadQueue(const UiThreadQueue&) = delete;
  UiThreadQueue& operator=(const UiThreadQueue&) = delete;

  // Starts the drain thread.
  void Start();
  // Stops and joins the drain thread; what is still queued is dropped. Call it off the UI
  // thread or after the UI loop has ended, since a batch in flight waits for the UI thread.
  void Stop();

  // Queues `fn` for the UI thread; never blocks and never runs `fn` in the caller.
  void Post(std::function<void()> fn);
  // Posts `fn` and waits until its batch has run (true) or its batch was dropped (false). Only off
  // the UI thread: the UI thread would wait for itself.
  bool PostWait(std::function<void()> fn);

 private:
  void Drain();

  RunOnMain run_on_main_;
  std::function<void()> invalidate_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool token_ = false;  // one pending wake-up
  bool stopped_ = false;
  std::thread drainer_;
};

// Coalesces a stream of levels (50 a second) into one pending post: the last 48 values are
// kept aside and the UI thread gets them all when its post runs.
class LevelPosts {
 public:
  static constexpr std::size_t kKept = 48;
  // `deliver` runs on the UI thread with the last (at most) 48 values, oldest first.
  LevelPosts(UiThreadQueue& queue, std::function<void(const std::vector<float>&)> deliver);
  void Push(float level);
  // Forgets the kept values (a new meter or a new dictation).
  void Reset();

 private:
  struct Shared {
    std::mutex mu;
    std::deque<float> levels;
    bool pending = false;
    std::function<void(const std::vector<float>&)> deliver;
  };
  UiThreadQueue& queue_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovami::bootstrap
