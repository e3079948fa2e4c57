/*
 * Checks the parts of the GGUF runtime that need no child process: the choice of build, the thread
 * count and command line, the environment filter and the two stop-flag watchers. The watchers are
 * tested twice, once on the real clock with generous waits and once on a fake clock that pins down
 * the 5 ms period.
 */
#include "desktop/infrastructure/llm/gguf/engine.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/support/clock.h"
#include "testsupport/wait.h"

namespace tovami::llm::gguf {
namespace {

TEST(GgufRuntime, BuildChoiceFollowsCpuid) {
  const platform::CpuRegisters full{7, 0x3c101000u, 0x120u, 6u};
  struct Case {
    platform::CpuRegisters regs;
    const char* want;
  };
  // After the full set, each row spoils one of the four conditions and keeps the other three, so
  // dropping any single check would make a row fail.
  const Case cases[] = {
      {full, "llama-server-avx2"},
      {{6, full.Leaf1Ecx, full.Leaf7Ebx, full.Xcr0}, "llama-server"},
      {{7, full.Leaf1Ecx & ~(1u << 29), full.Leaf7Ebx, full.Xcr0}, "llama-server"},  // no F16C
      {{7, full.Leaf1Ecx, 0x20u, full.Xcr0}, "llama-server"},                         // no BMI2
      {{7, full.Leaf1Ecx, full.Leaf7Ebx, 2u}, "llama-server"},                        // YMM not saved
  };
  for (const auto& c : cases) EXPECT_EQ(RuntimeExecutable(c.regs), c.want);
}

TEST(GgufRuntime, BatchThreadsAndCommandLine) {
  // Half of 32 is 16, capped to 8; half of 6 is 3, less than the 4 threads; half of 1 is 0, so the
  // thread count stands.
  EXPECT_EQ(BatchThreads(4, 32), 8);
  EXPECT_EQ(BatchThreads(4, 6), 4);
  EXPECT_EQ(BatchThreads(1, 1), 1);
  const auto args = CommandLine({"/m", 2, 4096, 256}, "/p/worker.sock", "/p", 32);
  ASSERT_EQ(args.size(), 31u);
  const std::vector<std::string> want = {
      "--model", "/m/Qwen3.5-2B-Q4_K_M.gguf", "--host", "/p/worker.sock", "--threads", "2", "--threads-batch", "8",
      "--n-gpu-layers", "0", "--ctx-size", "4096", "--parallel", "1", "--batch-size", "512", "--ubatch-size", "512",
      "--reasoning", "off", "--jinja", "--offline", "--no-warmup", "--no-context-shift", "--cache-ram", "0",
      "--slots", "--slot-save-path", "/p/", "--no-webui", "--log-disable"};
  EXPECT_EQ(args, want);
}

TEST(GgufRuntime, EnvironmentFilterKeepsOrder) {
  EXPECT_EQ(FilterEnvironment({"B=1", "llama_arg_threads=3", "GGML_X=1", "Ggml_y=2", "A=2", "LLAMA=1"}),
            (std::vector<std::string>{"B=1", "A=2", "LLAMA=1"}));
}

TEST(GgufRuntime, ObserversAndStopContext) {
  std::atomic<bool> flag{false};
  std::atomic<int> runs{0};
  auto end = ObserveCancellation(&flag, [&] { ++runs; });
  flag = true;
  // The observer looks every few milliseconds; a loaded machine may take far longer to run it.
  testsupport::Eventually([&] { return runs != 0; }, testsupport::kWaitBound, std::chrono::milliseconds(10));
  // Joins the watching thread, so the count below can no longer change.
  end();
  EXPECT_EQ(runs, 1);
  ObserveCancellation(nullptr, [&] { ++runs; })();

  auto [raised, cancel_raised] = StopContext(flag);
  EXPECT_TRUE(raised.Done());
  // The raised context was cancelled without a watcher, so lowering the flag does not affect it
  // and the next context starts fresh.
  flag = false;
  auto [ctx, cancel] = StopContext(flag);
  EXPECT_FALSE(ctx.Done());
  flag = true;
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
  cancel();
  cancel_raised();
}

// The flag is looked at again only when the watch's clock has moved a period on.
TEST(GgufRuntime, ObserversLookAgainWhenTheirClockMoves) {
  support::FakeClock clock;
  std::atomic<bool> flag{false};
  std::atomic<int> runs{0};
  auto end = ObserveCancellation(&flag, [&] { ++runs; }, clock);
  // The watcher must already be in its sleep before the clock moves; a sleep begun after the
  // advance would count its 5 ms from the later time.
  ASSERT_TRUE(testsupport::Eventually([&] { return clock.Pending() == 1; }));
  flag = true;
  // 4 ms is short of the period and the next 1 ms completes it, so the action runs only after the
  // second step.
  clock.Advance(std::chrono::milliseconds(4));
  EXPECT_EQ(runs, 0);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(testsupport::Eventually([&] { return runs == 1; }));
  end();

  flag = false;
  auto [ctx, cancel] = StopContext(flag, clock);
  ASSERT_TRUE(testsupport::Eventually([&] { return clock.Pending() == 1; }));
  flag = true;
  // The flag is up, but the watcher is still asleep on the fake clock.
  EXPECT_FALSE(ctx.Done());
  clock.Advance(std::chrono::milliseconds(5));
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(20)));
  cancel();
}

}  // namespace
}  // namespace tovami::llm::gguf
