#include "platform/speech/speech_cpu.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace tovami::platform {
namespace {

TEST(SpeechCpu, CountsTheAffinityMask) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof(own), &own), 0);
  EXPECT_EQ(UsableCpuCount(), CPU_COUNT(&own));

  // A thread confined to one of them may use one.
  int first = 0;
  while (!CPU_ISSET(first, &own)) ++first;
  int confined = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0) confined = UsableCpuCount();
  }).join();
  EXPECT_EQ(confined, 1);
}

double cpu_seconds_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(SpeechCpu, AnotherProgramsWorkCountsAsBusyElsewhere) {
  const CpuTimes before = read_cpu_times();
  ASSERT_TRUE(before.known);
  const pid_t parent = getpid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
  }
  // Until the spinning program has had a second of processor time.
  double spun = 0;
  while ((spun = cpu_seconds_of(child)) >= 0 && spun < 1.0) sched_yield();
  const CpuTimes after = read_cpu_times();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GE(spun, 1.0);
  // Each processor's count is in whole ticks: allow a tick or two on each.
  const double slack = 2.0 * UsableCpuCount() / static_cast<double>(sysconf(_SC_CLK_TCK));
  EXPECT_GE(busy_elsewhere(before, after) * (after.wall_seconds - before.wall_seconds), spun - slack);
  EXPECT_GE(after.own_seconds, before.own_seconds);
}

}  // namespace
}  // namespace tovami::platform
