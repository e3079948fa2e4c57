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
#include "speech/core/devices.h"
#include "speech/core/graph.h"
#include "speech/testing/processors.h"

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

}  // namespace
}  // namespace speech
