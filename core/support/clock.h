// Time that tests can drive: every time-based component takes a Clock instead of reading
// the system clock or sleeping itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovami::support {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents a pending run; false when it already ran or was stopped.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual WallTime WallNow() = 0;
  // Runs `fn` once `delay` has passed: on the clock's timer thread for the real clock, inside
  // Advance for a fake one. `fn` must be short and must not block.
  virtual std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) = 0;

  static Clock& Real();
};

// Runs `fn` every `period` until the returned timer is stopped.
std::unique_ptr<Timer> Every(Clock& clock, Duration period, std::function<void()> fn);

// A clock that moves only when told to; timers fire in time order during Advance.
class FakeClock : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;
  TimePoint Now() override;
  WallTime WallNow() override;
  std::unique_ptr<Timer> AfterFunc(Duration delay, std::function<void()> fn) override;
  void Advance(Duration by);
  // Timers not yet fired or stopped.
  std::size_t Pending();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovami::support
