#include "speech/core/thread_governor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
    const std::vector<float> a(128 * 128, 0.25f);
    graph_.output(graph_.mul_mat(graph_.input_f32(a, 128, 128), graph_.input_f32(a, 128, 128)));
    graph_.compute(backend(), allocator_);
  }
  ~GivenCount() { ggml_gallocr_free(allocator_); }
  GivenCount(const GivenCount&) = delete;
  GivenCount& operator=(const GivenCount&) = delete;

  ggml_backend_t backend() const { return model_->backend; }
  // The count the model's graphs were to run on as it loaded: 0 when it is not governed.
  int first_count() const { return first_count_; }
  void run() { graph_.run(backend()); }

 private:
  fixtures::TestFamilies families_;
  fixtures::TempDir dir_;
  fixtures::ModelHandle model_;
  Graph graph_{16};
  ggml_gallocr_t allocator_ = nullptr;
  int first_count_ = 0;
};

// A count the caller gives is a ceiling, as the default count is: it is governed, and its
// workers go to sleep as each graph ends instead of spinning for the next one, so a model
// between two graphs holds no processor.
TEST(ThreadGovernor, AGivenCountSleepsBetweenGraphs) {
  if (fixtures::usable_processors() < 2) GTEST_SKIP() << "needs two processors";
  GivenCount model(4);
  EXPECT_EQ(model.first_count(), 4);
  auto all_asleep = [] { return fixtures::other_threads().running == 0; };
  ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
  const fixtures::OtherThreads before = fixtures::other_threads();
  EXPECT_GE(before.ids.size(), 3u) << "the pool's three workers beside the calling thread";
  long long spent = 0;
  for (int graph = 0; graph < 8; ++graph) {
    model.run();
    const long long ended = fixtures::other_threads().ticks;
    ASSERT_TRUE(tovami::testsupport::Eventually(all_asleep)) << fixtures::other_threads().running << " threads still run";
    spent += fixtures::other_threads().ticks - ended;
  }
  // A worker that polled on after each graph would take a tick or more of every one of them.
  EXPECT_LE(spent, 2) << "the workers ran between the graphs";
  EXPECT_EQ(fixtures::other_threads().ids, before.ids) << "the graphs ran on threads other than the pool's";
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

}  // namespace
}  // namespace speech
