#include "desktop/bootstrap/uiqueue/ui_queue.h"

#include <utility>

namespace tovami::bootstrap {

namespace {

// A batch is taken either by the UI thread (to run) or by the drain thread (to drop), never both.
struct Batch {
  std::mutex mu;
  std::vector<std::function<void()>> closures;
};

// Releases a waiting PostWait when its closure is destroyed, whether it ran or was dropped.
struct Release {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
  };
  std::shared_ptr<Waiter> waiter;
  ~Release() {
    std::lock_guard lock(waiter->mu);
    waiter->done = true;
    waiter->cv.notify_all();
  }
};

}  // namespace

UiThreadQueue::UiThreadQueue(RunOnMain runOnMain, std::function<void()> invalidate)
    : run_on_main_(std::move(runOnMain)), invalidate_(std::move(invalidate)) {}

UiThreadQueue::~UiThreadQueue() { Stop(); }

void UiThreadQueue::Start() {
  std::lock_guard lock(mu_);
  if (drainer_.joinable() || stopped_) return;
  drainer_ = std::thread([this] { Drain(); });
}

void UiThreadQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  if (drainer_.joinable() && drainer_.get_id() != std::this_thread::get_id()) drainer_.join();
  // `dropped` goes here, releasing its waiters outside the lock.
}

void UiThreadQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(fn));
    if (token_) return;  // a wake-up is pending and collects this one too
    token_ = true;
  }
  ready_.notify_one();
}

bool UiThreadQueue::PostWait(std::function<void()> fn) {
  auto waiter = std::make_shared<Release::Waiter>();
  {
    std::shared_ptr<Release> release(new Release{waiter});
    Post([fn = std::move(fn), release] {
      fn();
      std::lock_guard lock(release->waiter->mu);
      release->waiter->ran = true;
    });
  }
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void UiThreadQueue::Drain() {
  for (;;) {
    auto batch = std::make_shared<Batch>();
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return token_ || stopped_; });
      if (stopped_) return;
      token_ = false;
      batch->closures.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    if (batch->closures.empty()) continue;
    run_on_main_([batch, this] {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard lock(batch->mu);
        run.swap(batch->closures);
      }
      if (run.empty()) return;
      for (auto& fn : run) fn();
      if (invalidate_) invalidate_();
      // The closures go only now, so a PostWait returns after its batch's invalidate.
    });
    // Run or not, whatever is left was dropped (the UI loop ended); its waiters go free.
    std::vector<std::function<void()>> left;
    std::lock_guard lock(batch->mu);
    left.swap(batch->closures);
  }
}

LevelPosts::LevelPosts(UiThreadQueue& queue, std::function<void(const std::vector<float>&)> deliver)
    : queue_(queue), shared_(std::make_shared<Shared>()) {
  shared_->deliver = std::move(deliver);
}

void LevelPosts::Push(float level) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->levels.push_back(level);
    while (shared_->levels.size() > kKept) shared_->levels.pop_front();
    if (shared_->pending) return;
    shared_->pending = true;
  }
  queue_.Post([shared = shared_] {
    std::vector<float> levels;
    {
      std::lock_guard lock(shared->mu);
      shared->pending = false;
      levels.assign(shared->levels.begin(), shared->levels.end());
    }
    shared->deliver(levels);
  });
}

void LevelPosts::Reset() {
  std::lock_guard lock(shared_->mu);
  shared_->levels.clear();
}

}  // namespace tovami::bootstrap
