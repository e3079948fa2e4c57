/*
 * Tests cancellation, deadlines, sleeping and the fake clock's timers. Deadlines on a fake clock
 * pass exactly when Advance says so, which allows checks just before and at the moment. Calls that
 * must block run on a second thread, and joining it proves that they woke. One test uses the real
 * clock with a short timeout to cover its timer thread.
 */
#include "core/support/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/support/sync.h"

namespace tovami::support {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenOnOtherThreadsWithItsCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread waiter([&, child = child] {
    child.Wait();
    woke = true;
  });
  EXPECT_FALSE(child.Done());
  Err why = NewError("user pressed escape");
  cancel(why);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(IsCancelled(child.Error()));
  EXPECT_FALSE(IsDeadlineExceeded(child.Error()));
  // Compares pointers: the very error given to the parent reaches the child, not a copy or a
  // wrapper.
  EXPECT_EQ(child.Cause(), why);
  cancel();  // again: no effect
  EXPECT_EQ(parent.Cause(), why);
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // Without a cause, Cause falls back to the shared error object itself.
  EXPECT_EQ(child.Cause(), Cancelled());
}

TEST(Context, DeadlineFiresByTheInjectedClockAndTheEarlierOneWins) {
  FakeClock clock;
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), clock, 10s);
  auto [inner, cancel_inner] = WithTimeout(outer, clock, 60s);
  // The inner context asks for 60s but takes over the outer one's 10s.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  clock.Advance(9s);
  EXPECT_FALSE(inner.Done());
  // 9s and 1s make exactly 10s: a timer due at the target time fires.
  clock.Advance(1s);
  EXPECT_TRUE(outer.Done());
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(IsDeadlineExceeded(inner.Error()));
  EXPECT_FALSE(IsCancelled(inner.Error()));
  // A deadline already past finishes the context before WithDeadline returns, with no Advance.
  auto [past, c] = WithDeadline(Context::Background(), clock, clock.Now() - 1s);
  EXPECT_TRUE(IsDeadlineExceeded(past.Error()));
}

TEST(Context, CancelStopsTheDeadlineTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), clock, 5s);
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  // The timer leaves the queue during the cancel call, not when the context is destroyed.
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_TRUE(IsCancelled(ctx.Error()));
}

TEST(Context, RealDeadlineWakesAWaiterOnAnotherThread) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), Clock::Real(), 20ms);
  std::thread t([ctx = ctx] { ctx.Wait(); });
  t.join();
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Error()));
}

TEST(Context, OnDoneRunsOnceAndRegistrationCanBeDropped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int ran = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++ran; });
  {
    // Destroyed at the closing brace, which unregisters the callback before the cancel.
    auto gone = ctx.OnDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  auto late = ctx.OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

TEST(Sleep, EndsEarlyWhenCancelled) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  // The main thread spins until the timer is queued. Cancelling before the sleeper actually waits
  // is fine, as Sleep checks Done first.
  std::thread sleeper([&, ctx = ctx] { result = Sleep(ctx, clock, 1h) ? 1 : 0; });
  while (clock.Pending() == 0) std::this_thread::yield();
  cancel();
  sleeper.join();
  EXPECT_EQ(result, 0);

  // The first Sleep stopped its timer before the join, so a pending timer now can only be this
  // one.
  std::thread full([&] { result = Sleep(Context::Background(), clock, 2s) ? 1 : 0; });
  while (clock.Pending() == 0) std::this_thread::yield();
  clock.Advance(2s);
  full.join();
  EXPECT_EQ(result, 1);
}

TEST(Clock, FakeTimersFireInOrderAndTickersRepeat) {
  FakeClock clock;
  std::vector<int> order;
  auto b = clock.AfterFunc(2s, [&] { order.push_back(2); });
  auto a = clock.AfterFunc(1s, [&] { order.push_back(1); });
  auto c = clock.AfterFunc(3s, [&] { order.push_back(3); });
  EXPECT_TRUE(c->Stop());
  int ticks = 0;
  auto ticker = Every(clock, 500ms, [&] { ++ticks; });
  auto start = clock.Now();
  // Ticks fall at 500, 1000, 1500, 2000 and 2500ms, the last exactly on the target.
  clock.Advance(2500ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(clock.Now() - start, 2500ms);
  ticker->Stop();
  clock.Advance(5s);
  EXPECT_EQ(ticks, 5);
  EXPECT_FALSE(a->Stop());
}

}  // namespace
}  // namespace tovami::support
