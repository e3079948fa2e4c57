// The shared flag through which a request running on one thread is stopped from another.
#pragma once

#include <mutex>

#include "speech/core/speech.h"

namespace speech::worker {

struct Cancellation {
  std::mutex mutex;
  speech_request* running = nullptr;  // the engine request now running under it, if any
  bool cancelled = false;

  void cancel() {
    std::lock_guard lock(mutex);
    cancelled = true;
    if (running != nullptr) speech_request_cancel(running);
  }
};

// Runs the request under the cancellation: not at all when it was cancelled already (then
// SPEECH_CANCELLED), else with the request recorded as running so a cancel reaches it.
template <typename RunFn>
int32_t run_under(Cancellation& c, speech_request* request, RunFn&& run) {
  {
    std::lock_guard lock(c.mutex);
    if (c.cancelled) return SPEECH_CANCELLED;
    c.running = request;
  }
  const int32_t status = run();
  std::lock_guard lock(c.mutex);
  c.running = nullptr;
  return status;
}

}  // namespace speech::worker
