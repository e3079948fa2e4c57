/*
 * Runs callbacks when they fall due, on a real or a fake clock built over the same kind of queue.
 * The real clock's own thread sleeps until the earliest entry is due, while the fake one takes due
 * entries inside Advance on the caller's thread. Both remove an entry under the queue's mutex and
 * release it before the callback runs, so a callback may schedule or stop timers. Repeating timers
 * are chains of one-shot ones.
 */
#include "core/support/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tovami::support {
namespace {

// Timers ordered by due time, then by creation, shared by the real and the fake clock.
struct TimerQueue {
  struct Entry {
    std::function<void()> fn;
  };
  std::mutex mu;
  std::map<std::pair<TimePoint, uint64_t>, Entry> entries;
  uint64_t next_id = 0;

  // The caller must hold mu. The id breaks ties, so timers due at the same moment have distinct
  // keys and fire in the order they were added.
  std::pair<TimePoint, uint64_t> Add(TimePoint due, std::function<void()> fn) {
    std::pair<TimePoint, uint64_t> key{due, next_id++};
    entries.emplace(key, Entry{std::move(fn)});
    return key;
  }
};

// Destroying this handle leaves the entry queued; only Stop takes it out. The wake pointer is null
// for the fake clock, where no thread waits.
class QueueTimer : public Timer {
 public:
  QueueTimer(std::weak_ptr<TimerQueue> q, std::pair<TimePoint, uint64_t> key, std::condition_variable* wake)
      : q_(std::move(q)), key_(key), wake_(wake) {}
  bool Stop() override {
    auto q = q_.lock();
    if (!q) return false;
    std::lock_guard lock(q->mu);
    bool removed = q->entries.erase(key_) > 0;
    if (removed && wake_) wake_->notify_all();
    return removed;
  }

 private:
  std::weak_ptr<TimerQueue> q_;
  std::pair<TimePoint, uint64_t> key_;
  std::condition_variable* wake_;
};

class RealClock : public Clock {
 public:
  RealClock() : q_(std::make_shared<TimerQueue>()), thread_([this] { Loop(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lock(q_->mu);
      // Set under the mutex so that Loop cannot miss it between its check and its wait. Entries
      // still queued are dropped without running.
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override {
    std::lock_guard lock(q_->mu);
    auto key = q_->Add(Now() + delay, std::move(fn));
    // The new timer may be due before the one the thread is sleeping for.
    wake_.notify_all();
    return std::make_unique<QueueTimer>(q_, key, &wake_);
  }

 private:
  void Loop() {
    std::unique_lock lock(q_->mu);
    while (!stop_) {
      if (q_->entries.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto it = q_->entries.begin();
      if (it->first.first > Now()) {
        // A copy: a timer stopped during the wait erases the entry the key lives in.
        const TimePoint due = it->first.first;
        wake_.wait_until(lock, due);
        continue;
      }
      // Taken out before unlocking, as the iterator may not survive other threads' changes. From
      // here on Stop finds no entry and returns false.
      auto fn = std::move(it->second.fn);
      q_->entries.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::shared_ptr<TimerQueue> q_;
  std::condition_variable wake_;
  bool stop_ = false;
  // Declared last, so the queue, condition variable and flag exist before Loop starts using them.
  std::thread thread_;
};

class RepeatingTimer : public Timer {
 public:
  struct Shared {
    std::mutex mu;
    bool stopped = false;
    std::unique_ptr<Timer> current;
  };
  explicit RepeatingTimer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~RepeatingTimer() override { Stop(); }
  bool Stop() override {
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(s_->mu);
      if (s_->stopped) return false;
      s_->stopped = true;
      t = std::move(s_->current);
    }
    if (t) t->Stop();
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

void Arm(Clock& clock, Duration period, std::shared_ptr<std::function<void()>> fn,
         std::shared_ptr<RepeatingTimer::Shared> s) {
  std::weak_ptr<RepeatingTimer::Shared> weak = s;
  // The weak pointer lets the chain end once the repeating timer is gone. The clock is held by
  // reference and must outlive the chain. The next period starts after the callback returns, so on
  // the real clock a slow callback stretches the interval.
  auto t = clock.AfterFunc(period, [&clock, period, fn, weak] {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) return;
    }
    (*fn)();
    Arm(clock, period, fn, s);
  });
  std::lock_guard lock(s->mu);
  // A Stop made while the callback ran could reach only the spent timer, so the fresh one is
  // withdrawn here.
  if (s->stopped) {
    t->Stop();
    return;
  }
  s->current = std::move(t);
}

}  // namespace

Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

// Dropping the returned timer stops the repetition. With a fake clock the period must be above
// zero, or each run would be due again at once and Advance would not return.
std::unique_ptr<Timer> Every(Clock& clock, Duration period, std::function<void()> fn) {
  auto s = std::make_shared<RepeatingTimer::Shared>();
  Arm(clock, period, std::make_shared<std::function<void()>>(std::move(fn)), s);
  return std::make_unique<RepeatingTimer>(s);
}

struct FakeClock::State {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  TimePoint now{std::chrono::hours(1)};
  WallTime wall{std::chrono::seconds(1'700'000'000)};
};

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lock(state_->q->mu);
  return state_->now;
}

WallTime FakeClock::WallNow() {
  std::lock_guard lock(state_->q->mu);
  return state_->wall;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(state_->q->mu);
  auto key = state_->q->Add(state_->now + delay, std::move(fn));
  return std::make_unique<QueueTimer>(state_->q, key, nullptr);
}

void FakeClock::Advance(Duration by) {
  std::unique_lock lock(state_->q->mu);
  const TimePoint target = state_->now + by;
  // The earliest entry is looked up afresh each round, so timers added by callbacks also run if
  // due by the target.
  for (;;) {
    auto it = state_->q->entries.begin();
    if (it == state_->q->entries.end() || it->first.first > target) break;
    // Time stands at each timer's due moment while it runs.
    if (it->first.first > state_->now) {
      state_->wall += it->first.first - state_->now;
      state_->now = it->first.first;
    }
    auto fn = std::move(it->second.fn);
    state_->q->entries.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
  state_->wall += target - state_->now;
  state_->now = target;
}

std::size_t FakeClock::Pending() {
  std::lock_guard lock(state_->q->mu);
  return state_->q->entries.size();
}

}  // namespace tovami::support
