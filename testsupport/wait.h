// Waiting on a condition that another thread or process makes true: polled until it holds or a
// bound passes, never a fixed sleep standing in for the wait.
#pragma once

#include <chrono>
#include <thread>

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

}  // namespace tovami::testsupport
