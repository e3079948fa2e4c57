// Waiting on a condition that another thread or process makes true: polled, waited for on a
// condition variable or pumped for until it holds or a bound passes, never a fixed sleep standing
// in for the wait and never a wait without a bound, so a fault fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace tovami::testsupport {

// Generous, so a sanitized build on a machine loaded by other builds still gets there; a test
// that passes waits only as long as its condition takes.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(30);

// Whether `condition` held within `bound`, polled every `every`; it is checked once more when
// the bound has passed, so a condition that comes true during the last sleep still counts.
template <typename F>
bool Eventually(F&& condition, std::chrono::milliseconds bound = kWaitBound,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(every);
  }
  return static_cast<bool>(condition());
}

// Whether `condition` held within `bound`, waiting on `cv` (a std::condition_variable or
// condition_variable_any) with `lock` held, as cv.wait(lock, condition) does but bounded: for a
// condition another thread makes true and notifies. The lock is held again on return.
template <typename CV, typename Lock, typename F>
bool WaitFor(CV& cv, Lock& lock, F&& condition, std::chrono::milliseconds bound = kWaitBound) {
  return cv.wait_for(lock, bound, std::forward<F>(condition));
}

// Whether `condition` held within `bound`, `pump` called between looks: for a condition that an
// event loop makes true, where the waiting is the loop's own (`pump` runs it for a moment). The
// condition is looked at once more after the last pump.
template <typename F, typename P>
bool PumpUntil(F&& condition, P&& pump, std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pump();
  }
  return true;
}

}  // namespace tovami::testsupport
