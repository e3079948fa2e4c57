#include "speech/core/thread_governor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "ggml-cpu.h"
#include "platform/speech/speech_cpu.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLookEvery = std::chrono::milliseconds(100);

struct Governed {
  ggml_backend_t backend;
  int most;
  // The count the processors' times last asked for, the cap while threads are lent, and the
  // count the backend is set to: the lesser of the first two.
  int wanted;
  int cap;
  int current;
  tovami::platform::CpuTimes last;
  Clock::time_point next_look;
};

std::mutex& governed_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<Governed>& governed() {
  static std::vector<Governed> list;
  return list;
}
// Lets a compute skip the lock while no backend is governed.
std::atomic<int> governed_count{0};

Governed* find(ggml_backend_t backend) {
  for (Governed& g : governed()) {
    if (g.backend == backend) return &g;
  }
  return nullptr;
}

void apply(Governed& g) {
  const int count = g.cap > 0 ? std::min(g.wanted, g.cap) : g.wanted;
  if (count != g.current) {
    ggml_backend_cpu_set_n_threads(g.backend, count);
    g.current = count;
  }
}

}  // namespace

int threads_beside(double busy, int usable, int most) {
  // A thread that shares its processor waits at every barrier for its turn there, and a
  // processor counts as busy by the time others got on it, which falls as our threads take
  // theirs: only processors left wholly free get a thread, so the count settles at one beside
  // a hog rather than rising with our own spinning.
  const double free_processors = static_cast<double>(usable) - std::max(0.0, busy);
  const int count = static_cast<int>(std::lround(std::max(0.0, free_processors)));
  return std::clamp(count, 1, std::max(1, most));
}

ggml_threadpool* start_governed_pool(ggml_backend_t backend, int threads) {
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  params.poll = 0;
  ggml_threadpool* pool = ggml_threadpool_new(&params);
  if (pool == nullptr) return nullptr;
  ggml_backend_cpu_set_threadpool(backend, pool);
  govern_threads(backend, threads);
  return pool;
}

void govern_threads(ggml_backend_t backend, int most) {
  if (backend == nullptr || !ggml_backend_is_cpu(backend) || most <= 1) return;
  std::lock_guard<std::mutex> hold(governed_lock());
  if (Governed* g = find(backend)) {
    g->most = most;
    return;
  }
  governed().push_back({backend, most, most, 0, most, tovami::platform::read_cpu_times(), Clock::now() + kLookEvery});
  governed_count.fetch_add(1, std::memory_order_release);
}

void stop_governing(ggml_backend_t backend) {
  std::lock_guard<std::mutex> hold(governed_lock());
  auto& list = governed();
  const auto gone = std::remove_if(list.begin(), list.end(), [&](const Governed& g) { return g.backend == backend; });
  governed_count.fetch_sub(static_cast<int>(list.end() - gone), std::memory_order_release);
  list.erase(gone, list.end());
}

void before_compute(ggml_backend_t backend) {
  if (governed_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> hold(governed_lock());
  Governed* g = find(backend);
  if (g == nullptr) return;
  // Reading the processors' clocks costs tens of microseconds: not before every graph.
  const Clock::time_point at = Clock::now();
  if (at < g->next_look) return;
  g->next_look = at + kLookEvery;
  const tovami::platform::CpuTimes now = tovami::platform::read_cpu_times();
  if (!now.known) return;
  g->wanted = threads_beside(tovami::platform::busy_elsewhere(g->last, now), tovami::platform::UsableCpuCount(),
                             g->most);
  g->last = now;
  apply(*g);
}

int governed_threads(ggml_backend_t backend) {
  std::lock_guard<std::mutex> hold(governed_lock());
  const Governed* g = find(backend);
  return g == nullptr ? 0 : g->current;
}

bool cap_threads(ggml_backend_t backend, int cap) {
  std::lock_guard<std::mutex> hold(governed_lock());
  Governed* g = find(backend);
  if (g == nullptr) return false;
  g->cap = std::max(0, cap);
  apply(*g);
  return true;
}

}  // namespace speech
