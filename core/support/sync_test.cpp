/*
 * Exercises BoundedQueue, Signal and TaskGroup, with extra threads where a blocked call has to be
 * woken from outside. Threads are joined before the locals they capture by reference go away.
 */
#include "core/support/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace tovami::support {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesOverflowWithoutBlockingAndKeepsOrder) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));  // full: refused at once
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(5));
  // Close refuses new items but keeps the queued ones, so the pops below still give 2, 3 and 5
  // before nullopt.
  q.Close();
  EXPECT_FALSE(q.TryPush(6));
  auto ctx = Context::Background();
  EXPECT_EQ(q.Pop(ctx), 2);
  EXPECT_EQ(q.Pop(ctx), 3);
  EXPECT_EQ(q.Pop(ctx), 5);
  EXPECT_EQ(q.Pop(ctx), std::nullopt);  // closed and drained
}

TEST(BoundedQueue, PopWakesForAnItemFromAnotherThreadAndForCancel) {
  BoundedQueue<std::string> q(4);
  std::thread producer([&] {
    std::this_thread::sleep_for(5ms);
    q.TryPush("frame");
  });
  EXPECT_EQ(q.Pop(Context::Background()), "frame");
  producer.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the structured binding, which a lambda could not capture by plain name
  // before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  EXPECT_EQ(q.Pop(ctx), std::nullopt);
  canceller.join();
}

TEST(Signal, CollapsesRepeatsIntoOneSlot) {
  Signal s;
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Context::Background()));
  EXPECT_FALSE(s.TryTake());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(s.Wait(ctx));
  // Notify may run before or after Wait starts; the slot keeps it in either case.
  std::thread t([&] { s.Notify(); });
  EXPECT_TRUE(s.Wait(Context::Background()));
  t.join();
}

TEST(TaskGroup, CountsRunningTasksAndWaitsForThem) {
  TaskGroup group;
  Signal release;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    // The tasks relay one notification: each one that wakes notifies the next, so the single
    // Notify below releases all four.
    group.Go([&] {
      release.Wait(Context::Background());
      ++done;
      release.Notify();  // pass it on
    });
  }
  EXPECT_EQ(group.Running(), 4u);
  EXPECT_FALSE(group.WaitFor(1ms));
  release.Notify();
  group.Wait();
  EXPECT_EQ(done, 4);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace tovami::support
