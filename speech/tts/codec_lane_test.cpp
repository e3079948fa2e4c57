#include "speech/tts/codec_lane.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "speech/core/devices.h"
#include "speech/core/graph.h"
#include "speech/core/thread_governor.h"
#include "speech/testing/processors.h"

namespace speech {
namespace {

// Feeds the choice a machine's seconds per frame for each way and follows what it picks.
struct Machine {
  std::vector<double> seconds_per_frame;  // by the codec's threads, 0 in turn
  int64_t frames = 100;
};

std::vector<int> follow(OverlapChoice& choice, const Machine& machine, int syntheses) {
  std::vector<int> ways;
  for (int i = 0; i < syntheses; ++i) {
    const int way = choice.next();
    ways.push_back(way);
    choice.record(way, machine.frames, machine.seconds_per_frame.at(static_cast<size_t>(way)) * machine.frames);
  }
  return ways;
}

int count_of(const std::vector<int>& ways, int way) {
  return static_cast<int>(std::count(ways.begin(), ways.end(), way));
}

TEST(OverlapChoice, SettlesOnTheWayThatMeasuresLeast) {
  // A machine where the talker is bound by memory bandwidth: every split is slower than in turn.
  {
    OverlapChoice choice;
    choice.reset(8);
    const std::vector<int> ways = follow(choice, {{0.68, 1.0, 0.78, 0.72, 0.80, 0.91, 1.1, 1.2}}, 36);
    EXPECT_EQ(ways[0], 0);
    EXPECT_EQ(ways[1], codec_share(8));
    EXPECT_EQ(choice.best(), 0);
    // Only the probes leave in turn once it led; they stay next to the best split.
    EXPECT_GE(count_of(ways, 0), 36 - 36 / OverlapChoice::kProbeEvery - 2);
    for (int way : ways) EXPECT_TRUE(way == 0 || (way >= 2 && way <= 4)) << way;
  }
  // A machine where the overlap pays, best with 4 codec threads: the splits are climbed to it.
  {
    OverlapChoice choice;
    choice.reset(8);
    const std::vector<int> ways = follow(choice, {{0.52, 0.6, 0.45, 0.40, 0.36, 0.39, 0.5, 0.6}}, 24);
    EXPECT_EQ(ways[0], 0);
    EXPECT_EQ(ways[1], 3);
    EXPECT_EQ(ways[2], 2);
    EXPECT_EQ(ways[3], 4);
    EXPECT_EQ(ways[4], 5);
    EXPECT_EQ(choice.best(), 4);
    EXPECT_GE(count_of(ways, 4), 24 - 6 - 24 / OverlapChoice::kProbeEvery);
  }
}

TEST(OverlapChoice, AProbeSeesTheMachineChange) {
  OverlapChoice choice;
  choice.reset(8);
  (void)follow(choice, {{0.68, 1.0, 0.78, 0.72, 0.80, 0.91, 1.1, 1.2}}, 12);
  EXPECT_EQ(choice.best(), 0);
  // The codec got faster (or the talker slower): the split that had lost now wins, and the
  // choice moves to it within a few probes.
  const std::vector<int> ways = follow(choice, {{0.68, 1.0, 0.50, 0.45, 0.50, 0.91, 1.1, 1.2}}, 4 * OverlapChoice::kProbeEvery - 1);
  EXPECT_EQ(choice.best(), 3);
  EXPECT_EQ(ways.back(), 3);
}

TEST(OverlapChoice, IgnoresShortStretchesAndFewThreads) {
  OverlapChoice choice;
  choice.reset(4);
  EXPECT_EQ(choice.next(), 0);
  choice.record(0, OverlapChoice::kLeastFrames - 1, 10.0);
  EXPECT_EQ(choice.seconds_per_frame(0), 0.0);
  EXPECT_EQ(choice.best(), -1);
  // Unmeasured, in turn is still the first way.
  EXPECT_EQ(choice.next(), 0);
  choice.record(0, 10, 5.0);
  EXPECT_DOUBLE_EQ(choice.seconds_per_frame(0), 0.5);
  // The newest measurement weighs as much as all before it.
  choice.record(0, 10, 1.0);
  EXPECT_DOUBLE_EQ(choice.seconds_per_frame(0), (5.0 * OverlapChoice::kKeep + 1.0) / (10 * OverlapChoice::kKeep + 10));
  // A way out of range is not a measurement.
  choice.record(4, 10, 1.0);
  choice.record(-1, 10, 1.0);
  EXPECT_EQ(choice.best(), 0);

  OverlapChoice single;
  single.reset(1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(single.next(), 0);
    single.record(0, 100, 1.0);
  }
}

// The number of threads each computed graph ran on: a node that counts its tasks.
struct ThreadCount {
  explicit ThreadCount(ggml_backend_t backend) : backend(backend) {
    const ggml_init_params params{ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
    context = ggml_init(params);
    // Above the work a graph needs to be spread over the backend's threads at all.
    ggml_tensor* x = ggml_new_tensor_1d(context, GGML_TYPE_F32, static_cast<int64_t>(small_graph_work) + 1);
    ggml_tensor* y = ggml_map_custom1(
        context, x,
        [](ggml_tensor*, const ggml_tensor*, int, int nth, void* seen) {
          static_cast<std::atomic<int>*>(seen)->store(nth);
        },
        GGML_N_TASKS_MAX, &seen);
    graph = ggml_new_graph(context);
    ggml_build_forward_expand(graph, y);
    allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(allocator, graph);
  }
  ~ThreadCount() {
    ggml_gallocr_free(allocator);
    ggml_free(context);
  }
  int run() {
    seen = 0;
    run_on_backend(backend, graph);
    return seen.load();
  }

  ggml_backend_t backend;
  ggml_context* context = nullptr;
  ggml_cgraph* graph = nullptr;
  ggml_gallocr_t allocator = nullptr;
  std::atomic<int> seen{0};
};

// The governor sets a governed model's count before each graph; while the codec decodes beside
// the model on threads of its own, it must not give the model those threads back, nor must the
// model's count come back at the end above what the governor allows.
TEST(CodecOverlap, TheGovernorKeepsTheGeneratorOnItsShare) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  std::thread([&] {
    // Two processors for a model of four threads: the governor lowers its count to two or
    // fewer at its first look.
    ASSERT_TRUE(fixtures::pin_to_first_processors(2));
    constexpr int kThreads = 4;
    ggml_backend_t backend = start_device(choose_device("cpu"), kThreads);
    ggml_threadpool_params params = ggml_threadpool_params_default(kThreads);
    params.poll = 0;
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    ggml_backend_cpu_set_threadpool(backend, pool);
    govern_threads(backend, kThreads);
    {
      ThreadCount count(backend);
      EXPECT_EQ(count.run(), kThreads);
      CodecOverlap overlap;
      overlap.configure(backend, kThreads, kThreads - 1);
      {
        CodecOverlap::Run run(overlap, backend, [](ggml_backend_t) {});
        ASSERT_TRUE(run.beside_from_here());
        // The governor looks every 100 ms: past two looks, the model is still on its one thread.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
        int most = 0;
        while (std::chrono::steady_clock::now() < until) most = std::max(most, count.run());
        EXPECT_EQ(most, 1);
        EXPECT_EQ(governed_threads(backend), 1);
      }
      // Back to what the governor allows on two processors, not to all four threads.
      const int after = count.run();
      EXPECT_EQ(after, governed_threads(backend));
      EXPECT_LE(after, 2);
      EXPECT_GE(after, 1);
    }
    stop_governing(backend);
    ggml_backend_free(backend);
    ggml_threadpool_free(pool);
  }).join();
}

// A model the governor does not govern is set to the generator's share and back by the run.
TEST(CodecOverlap, AnUngovernedGeneratorGetsItsThreadsBack) {
  constexpr int kThreads = 3;
  ggml_backend_t backend = start_device(choose_device("cpu"), kThreads);
  {
    ThreadCount count(backend);
    CodecOverlap overlap;
    overlap.configure(backend, kThreads, 1);
    ggml_backend_t codec_backend = nullptr;
    {
      CodecOverlap::Run run(overlap, backend, [&](ggml_backend_t b) { codec_backend = b; });
      // The first audio is decoded in turn, on the generator's backend and all its threads.
      EXPECT_EQ(codec_backend, backend);
      EXPECT_EQ(count.run(), kThreads);
      ASSERT_TRUE(run.beside_from_here());
      EXPECT_NE(codec_backend, backend);
      EXPECT_EQ(count.run(), kThreads - 1);
    }
    EXPECT_EQ(codec_backend, backend);
    EXPECT_EQ(count.run(), kThreads);
    // In turn: nothing moves.
    overlap.configure(backend, 0, 0);
    {
      CodecOverlap::Run run(overlap, backend, [&](ggml_backend_t b) { codec_backend = b; });
      EXPECT_FALSE(run.beside_from_here());
      EXPECT_EQ(codec_backend, backend);
      EXPECT_EQ(count.run(), kThreads);
    }
  }
  ggml_backend_free(backend);
}

}  // namespace
}  // namespace speech
