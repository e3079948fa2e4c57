// Waiting on a condition that another process or thread makes true, checked every 10 ms.
#pragma once

#include <chrono>
#include <thread>

namespace speech::fixtures {

// Whether the condition held within the time; it is checked once more at the end.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace speech::fixtures
