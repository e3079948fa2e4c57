#include "speech/server/jobs.h"

#include <chrono>
#include <random>

namespace speech::server {

std::atomic<int>& job_threads() {
  static std::atomic<int> count{0};
  return count;
}

uint32_t random_u32() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  return static_cast<uint32_t>(device());
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void start_job_thread(RouteContext& context, ModelQueue& queue, uint64_t ticket, std::function<void()> body) {
  job_threads().fetch_add(1);
  auto wrapped = [body = std::move(body)] {
    body();
    job_threads().fetch_sub(1);
  };
  try {
    if (context.start_thread) {
      context.start_thread(std::move(wrapped));
    } else {
      start_detached(std::move(wrapped));
    }
  } catch (...) {
    job_threads().fetch_sub(1);
    queue.abandon(ticket);
    throw;
  }
}

}  // namespace speech::server
