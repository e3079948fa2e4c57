#include "speech/core/thread_governor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ggml-cpu.h"
#include "speech/core/api_records.h"
#include "speech/core/devices.h"
#include "speech/core/graph.h"
#include "speech/core/speech.h"
#include "testsupport/wait.h"
#include "speech/testing/gguf_writer.h"
#include "speech/testing/process_threads.h"
#include "speech/testing/processors.h"
#include "speech/testing/test_family.h"

namespace speech {
namespace {

using tovami::testsupport::Eventually;

// Nanoseconds the threads `ids` of this process have run (the first field of schedstat: finer
// than stat's ticks, which a few milliseconds of polling may not reach).
long long cpu_ns(const std::set<std::string>& ids) {
  long long ns = 0;
  for (const std::string& id : ids) {
    std::ifstream in(std::filesystem::path("/proc/self/task") / id / "schedstat");
    long long ran = 0;
    if (in >> ran) ns += ran;
  }
  return ns;
}

// The threads `start` started.
template <typename Start>
std::set<std::string> threads_started_by(Start&& start) {
  const std::set<std::string> before = fixtures::other_threads().ids;
  start();
  std::set<std::string> started;
  for (const std::string& id : fixtures::other_threads().ids) {
    if (!before.contains(id)) started.insert(id);
  }
  return started;
}

bool all_asleep() { return fixtures::other_threads().running == 0; }

// Nanoseconds the workers `ids` run from now until every thread but the calling one sleeps.
long long ran_until_asleep(const std::set<std::string>& ids) {
  const long long from = cpu_ns(ids);
  EXPECT_TRUE(Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
  return cpu_ns(ids) - from;
}

// A product large enough for the pool (smaller graphs compute on the calling thread alone).
std::vector<float> operand(int n) {
  std::vector<float> a(static_cast<size_t>(n) * static_cast<size_t>(n));
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(static_cast<int>(i * 7919 % 257) - 128) / 64.0f;
  return a;
}
constexpr int kSide = 128;

TEST(ThreadGovernor, CountsTheProcessorsOthersLeaveFree) {
  struct Case {
    double busy;
    int usable, most, threads;
  };
  for (const Case& c : std::vector<Case>{{0, 4, 4, 4},
                                         {0, 8, 4, 4},
                                         {1.4, 4, 4, 3},
                                         {2, 4, 4, 2},
                                         {3.6, 4, 4, 1},
                                         {4, 4, 4, 1},
                                         {9, 4, 4, 1},
                                         {7, 15, 15, 8},
                                         {0, 4, 1, 1}}) {
    EXPECT_EQ(threads_beside(c.busy, c.usable, c.most), c.threads) << c.busy << " busy of " << c.usable;
  }
}

// Spinning processes forked from the calling thread, so confined as it is.
class Spinners {
 public:
  explicit Spinners(int count) {
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

TEST(ThreadGovernor, AGovernedModelGivesWayToAProgramThatHoldsItsProcessors) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  std::thread([&] {
    // Two processors for this thread, its pool and four spinners.
    ASSERT_TRUE(fixtures::pin_to_first_processors(2));
    ggml_backend_t backend = start_device(choose_device("cpu"), 2);
    ggml_threadpool_params params = ggml_threadpool_params_default(2);
    ggml_threadpool* pool = ggml_threadpool_new(&params);
    ASSERT_NE(pool, nullptr);
    ggml_backend_cpu_set_threadpool(backend, pool);
    govern_threads(backend, 2);
    EXPECT_EQ(governed_threads(backend), 2);

    ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    Graph graph(16);
    const std::vector<float> a(64 * 64, 0.5f);
    graph.output(graph.mul_mat(graph.input_f32(a, 64, 64), graph.input_f32(a, 64, 64)));
    graph.compute(backend, allocator);
    {
      const Spinners spinners(4);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (governed_threads(backend) != 1 && std::chrono::steady_clock::now() < give_up) graph.run(backend);
      EXPECT_EQ(governed_threads(backend), 1);
    }
    graph.run(backend);
    stop_governing(backend);
    EXPECT_EQ(governed_threads(backend), 0);
    ggml_gallocr_free(allocator);
    ggml_backend_free(backend);
    ggml_threadpool_free(pool);
  }).join();
}

// A model loaded through speech.h with the count its caller gave, and one small product placed
// on its CPU backend as an engine's graph would be.
class GivenCount {
 public:
  explicit GivenCount(int threads) {
    const std::string path = fixtures::write_test_model(dir_.path(), {"qwen3-asr"});
    speech_model_params* params = nullptr;
    EXPECT_EQ(speech_model_params_create(&params), SPEECH_OK);
    speech_model_params_set_device(params, "cpu");
    speech_model_params_set_threads(params, threads);
    speech_model* loaded = nullptr;
    EXPECT_EQ(speech_model_load(path.c_str(), params, &loaded), SPEECH_OK) << speech_last_error();
    speech_model_params_free(params);
    model_.reset(loaded);
    // Read before any graph: the governor looks at the processors only as graphs start.
    first_count_ = governed_threads(backend());
    allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend()));
    const std::vector<float> a = operand(kSide);
    graph_.output(graph_.mul_mat(graph_.input_f32(a, kSide, kSide), graph_.input_f32(a, kSide, kSide)));
    graph_.compute(backend(), allocator_);
  }
  ~GivenCount() { ggml_gallocr_free(allocator_); }
  GivenCount(const GivenCount&) = delete;
  GivenCount& operator=(const GivenCount&) = delete;

  ggml_backend_t backend() const { return model_->backend; }
  // The count the model's graphs were to run on as it loaded: 0 when it is not governed.
  int first_count() const { return first_count_; }
  void run() { graph_.run(backend()); }
  // As each call that computes ends.
  void rest() { rest_threads(*model_); }

 private:
  fixtures::TestFamilies families_;
  fixtures::TempDir dir_;
  fixtures::ModelHandle model_;
  Graph graph_{16};
  ggml_gallocr_t allocator_ = nullptr;
  int first_count_ = 0;
};

// A count the caller gives is a ceiling, as the default count is: it is governed. Between the
// graphs of one request its workers may poll for the next while the processors are free, but
// once the request ends and the model rests them, they sleep: a model waiting for work holds no
// processor.
TEST(ThreadGovernor, AGivenCountSleepsBetweenRequests) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  GivenCount model(4);
  EXPECT_EQ(model.first_count(), 4);
  ASSERT_TRUE(Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
  const fixtures::OtherThreads before = fixtures::other_threads();
  EXPECT_GE(before.ids.size(), 6u) << "two pools of three workers each beside the calling thread";
  // Graphs until the workers are seen polling after one (they do only while the processors are
  // free), so that the requests below end with workers that would poll on.
  bool polled = false;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       !polled && std::chrono::steady_clock::now() < give_up;) {
    model.run();
    polled = ran_until_asleep(before.ids) > 1'000'000;
  }
  if (!polled) std::printf("the processors were never free: the workers slept after every graph\n");
  long long spent = 0;
  for (int request = 0; request < 8; ++request) {
    for (int graph = 0; graph < 4; ++graph) model.run();
    model.rest();
    spent += ran_until_asleep(before.ids);
  }
  // A worker that polled on after a request would take milliseconds of every one of them.
  EXPECT_LE(spent, 1'000'000) << "the workers ran " << spent << " ns after the requests ended";
  EXPECT_EQ(fixtures::other_threads().ids, before.ids) << "the graphs ran on threads other than the pools'";
}

// Beside programs that hold its processors, a model on a given count runs its graphs on fewer
// threads rather than wait at each node for a worker that has no processor.
TEST(ThreadGovernor, AGivenCountGivesWayToAProgramThatHoldsItsProcessors) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  std::thread([&] {
    // Two processors for this thread, the model's pool (started from it) and four spinners.
    ASSERT_TRUE(fixtures::pin_to_first_processors(2));
    GivenCount model(2);
    EXPECT_EQ(model.first_count(), 2);
    const Spinners spinners(4);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (governed_threads(model.backend()) != 1 && std::chrono::steady_clock::now() < give_up) model.run();
    EXPECT_EQ(governed_threads(model.backend()), 1);
  }).join();
}

// A count lowered below the pool's, whether programs hold the processors or a codec borrows
// threads, runs on workers that sleep as each graph ends: polling ones beyond the count would
// hold the processors the count gave up.
TEST(ThreadGovernor, ALoweredCountLeavesItsWorkersAsleepBetweenGraphs) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  enum class Lowered { by_programs, by_lent_threads };
  for (const Lowered lowered : {Lowered::by_programs, Lowered::by_lent_threads}) {
    std::thread([&] {
      SCOPED_TRACE(lowered == Lowered::by_programs ? "programs hold the processors" : "threads are lent");
      // Two processors for this thread, the pools (started from it) and four spinners.
      ASSERT_TRUE(fixtures::pin_to_first_processors(2));
      ggml_backend_t backend = start_device(choose_device("cpu"), 2);
      ggml_threadpool* pool = nullptr;
      const std::set<std::string> workers = threads_started_by([&] { pool = start_governed_pool(backend, 2); });
      ASSERT_NE(pool, nullptr);
      ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
      Graph graph(16);
      const std::vector<float> a = operand(kSide);
      graph.output(graph.mul_mat(graph.input_f32(a, kSide, kSide), graph.input_f32(a, kSide, kSide)));
      graph.compute(backend, allocator);
      {
        std::optional<Spinners> spinners;
        if (lowered == Lowered::by_programs) {
          spinners.emplace(4);
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (governed_threads(backend) != 1 && std::chrono::steady_clock::now() < give_up) graph.run(backend);
        } else {
          EXPECT_TRUE(cap_threads(backend, 1));
        }
        ASSERT_EQ(governed_threads(backend), 1);
        long long spent = 0;
        for (int i = 0; i < 16; ++i) {
          graph.run(backend);
          spent += ran_until_asleep(workers);
        }
        // One worker polling after each graph would take milliseconds of every one of them.
        EXPECT_LE(spent, 2'000'000) << "the workers ran " << spent << " ns between graphs on one thread";
      }
      stop_governing(backend);
      ggml_gallocr_free(allocator);
      ggml_backend_free(backend);
      ggml_threadpool_free(pool);
    }).join();
  }
}

// Whichever pool and count a graph runs on, and after the model rested, it gives the result a
// single thread gives.
TEST(ThreadGovernor, GraphsGiveTheSameResultsOnEveryPoolAndCount) {
  const std::vector<float> a = operand(kSide);
  auto product = [&](ggml_backend_t backend, ggml_gallocr_t allocator, Graph& graph) {
    graph.output(graph.mul_mat(graph.input_f32(a, kSide, kSide), graph.input_f32(a, kSide, kSide)));
    graph.compute(backend, allocator);
  };
  auto read = [](Graph& graph) {
    ggml_tensor* out = ggml_graph_node(graph.graph(), -1);
    std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
    return values;
  };
  ggml_backend_t alone = start_device(choose_device("cpu"), 1);
  ggml_gallocr_t alone_allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(alone));
  Graph expected_graph(16);
  product(alone, alone_allocator, expected_graph);
  const std::vector<float> expected = read(expected_graph);

  ggml_backend_t backend = start_device(choose_device("cpu"), 4);
  ggml_threadpool* pool = start_governed_pool(backend, 4);
  ASSERT_NE(pool, nullptr);
  ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
  Graph graph(16);
  product(backend, allocator, graph);
  EXPECT_EQ(read(graph), expected);
  // Lent threads and their return switch pools between graphs; a rest pauses them.
  for (const int cap : {0, 1, 3, 0, 2, 0}) {
    ASSERT_TRUE(cap_threads(backend, cap));
    for (int i = 0; i < 20; ++i) {
      graph.run(backend);
      ASSERT_EQ(read(graph), expected) << "cap " << cap << ", graph " << i;
    }
    ggml_threadpool_pause(pool);
    graph.run(backend);
    ASSERT_EQ(read(graph), expected) << "cap " << cap << " after a rest";
  }
  stop_governing(backend);
  // The backend on the caller's pool again, with its count.
  graph.run(backend);
  EXPECT_EQ(read(graph), expected) << "no longer governed";
  ggml_gallocr_free(allocator);
  ggml_backend_free(backend);
  ggml_threadpool_free(pool);
  ggml_gallocr_free(alone_allocator);
  ggml_backend_free(alone);
}

}  // namespace
}  // namespace speech
