/*
 * Run publishes a job under the mutex and raises the generation; each thread wakes on the change,
 * runs the band of its own index and counts itself off, and Run returns at zero.
 */
#include "desktop/ui/shared/iso/band_pool.h"

namespace tovami::ui::iso {

BandPool::BandPool(int bands) {
  for (int i = 1; i < bands; ++i) threads_.emplace_back([this, i] { Loop(i); });
}

BandPool::~BandPool() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void BandPool::Loop(int index) {
  std::uint64_t seen = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    // A late-starting thread still sees the new generation, so no job is missed.
    start_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    const auto* job = job_;
    const int count = count_;
    lock.unlock();
    if (index < count) (*job)(index);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

void BandPool::Run(int count, const std::function<void(int)>& band) {
  if (threads_.empty()) {
    if (count > 0) band(0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &band;
    count_ = count;
    // Threads with an index at or above count skip the job but still count down.
    pending_ = static_cast<int>(threads_.size());
    ++generation_;
  }
  start_.notify_all();
  if (count > 0) band(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return pending_ == 0; });
  job_ = nullptr;
}

}  // namespace tovami::ui::iso
