#include "speech/core/thread_governor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "ggml-cpu.h"
#include "platform/speech/speech_cpu.h"

namespace speech {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLookEvery = std::chrono::milliseconds(100);
// ggml's workers poll 128Ki pauses per level before they sleep: some milliseconds at level 1,
// longer than the host's work between the graphs of a token step.
constexpr uint32_t kSpinPoll = 1;

struct FreePool {
  void operator()(ggml_threadpool* pool) const noexcept { ggml_threadpool_free(pool); }
};
using OwnedPool = std::unique_ptr<ggml_threadpool, FreePool>;

struct Governed {
  ggml_backend_t backend = nullptr;
  int most = 0;
  // The count the processors' times last asked for, the cap while threads are lent, and the
  // count the backend is set to: the lesser of the first two.
  int wanted = 0;
  int cap = 0;
  int current = 0;
  tovami::platform::CpuTimes last;
  Clock::time_point next_look;
  // The pools of start_governed_pool, both of `pool_threads`: the caller's, whose workers poll a
  // while after each graph, and the governor's own, whose workers sleep as it ends.
  ggml_threadpool* spinning = nullptr;
  OwnedPool sleeping;
  int pool_threads = 0;
  ggml_threadpool* in_use = nullptr;
  // Whether the last look found a free processor for every one of the pool's threads; until the
  // first, as the count starts at `most`, the processors are taken to be free.
  bool all_free = true;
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

// Only on the thread that computes, between two graphs: a pool paused while a graph kicks off
// on it leaves that graph waiting for workers that went to sleep.
void choose_pool(Governed& g) {
  if (!g.sleeping) return;
  // Workers that poll hold their processors, and those beyond a lowered count poll beside the
  // graph too: only a graph on all of them, each with a processor nobody else wants, spins.
  ggml_threadpool* pool = g.all_free && g.current == g.pool_threads ? g.spinning : g.sleeping.get();
  if (pool == g.in_use) return;
  // Pauses the pool it replaces, whose workers then sleep whatever its poll.
  ggml_backend_cpu_set_threadpool(g.backend, pool);
  g.in_use = pool;
}

// The backend's entry, made with `most` as its ceiling when it has none; under the lock.
Governed& entry(ggml_backend_t backend, int most) {
  if (Governed* g = find(backend)) {
    g->most = most;
    return *g;
  }
  Governed g;
  g.backend = backend;
  g.most = most;
  g.wanted = most;
  g.current = most;
  g.last = tovami::platform::read_cpu_times();
  g.next_look = Clock::now() + kLookEvery;
  governed().push_back(std::move(g));
  governed_count.fetch_add(1, std::memory_order_release);
  return governed().back();
}

// Puts the backend back on the caller's pool and hands over the governor's own to be freed.
OwnedPool release_pools(Governed& g) {
  if (g.sleeping && g.in_use != g.spinning) ggml_backend_cpu_set_threadpool(g.backend, g.spinning);
  g.in_use = g.spinning;
  return std::move(g.sleeping);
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
  stop_governing(backend);
  ggml_threadpool_params params = ggml_threadpool_params_default(threads);
  if (threads <= 1) {
    // No workers: nothing waits between graphs.
    params.poll = 0;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    if (pool != nullptr) ggml_backend_cpu_set_threadpool(backend, pool);
    return pool;
  }
  // Paused until a graph starts on it, so that its new workers do not poll meanwhile.
  params.poll = kSpinPoll;
  params.paused = true;
  OwnedPool spinning(ggml_threadpool_new(&params));
  params.poll = 0;
  OwnedPool sleeping(ggml_threadpool_new(&params));
  if (!spinning || !sleeping) return nullptr;
  ggml_backend_cpu_set_threadpool(backend, sleeping.get());
  std::lock_guard<std::mutex> hold(governed_lock());
  Governed& g = entry(backend, threads);
  g.spinning = spinning.get();
  g.sleeping = std::move(sleeping);
  g.pool_threads = threads;
  g.in_use = g.sleeping.get();
  return spinning.release();
}

void govern_threads(ggml_backend_t backend, int most) {
  if (backend == nullptr || !ggml_backend_is_cpu(backend) || most <= 1) return;
  std::lock_guard<std::mutex> hold(governed_lock());
  entry(backend, most);
}

void stop_governing(ggml_backend_t backend) {
  // Freed once the lock is let go: joining a pool's workers takes a while.
  std::vector<OwnedPool> freed;
  std::lock_guard<std::mutex> hold(governed_lock());
  auto& list = governed();
  for (auto g = list.begin(); g != list.end();) {
    if (g->backend != backend) {
      ++g;
      continue;
    }
    freed.push_back(release_pools(*g));
    g = list.erase(g);
    governed_count.fetch_sub(1, std::memory_order_release);
  }
}

void before_compute(ggml_backend_t backend) {
  if (governed_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> hold(governed_lock());
  Governed* g = find(backend);
  if (g == nullptr) return;
  // Reading the processors' clocks costs tens of microseconds: not before every graph.
  const Clock::time_point at = Clock::now();
  if (at >= g->next_look) {
    g->next_look = at + kLookEvery;
    const tovami::platform::CpuTimes now = tovami::platform::read_cpu_times();
    if (now.known) {
      g->wanted = threads_beside(tovami::platform::busy_elsewhere(g->last, now), tovami::platform::UsableCpuCount(),
                                 g->most);
      g->all_free = g->wanted == g->most;
      g->last = now;
      apply(*g);
    }
  }
  // Also after a cap_threads from another thread, whose count this graph is the first to run on.
  choose_pool(*g);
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
