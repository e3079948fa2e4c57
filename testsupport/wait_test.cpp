#include "testsupport/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovami::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(Eventually, SeesAConditionAnotherThreadMakesTrue) {
  std::atomic<int> polls{0};
  std::atomic<bool> set{false};
  // The other thread waits for the poller to have looked a few times first, so the wait is
  // really exercised and not passed on the first look.
  std::thread other([&] {
    while (polls.load() < 3) std::this_thread::yield();
    set = true;
  });
  EXPECT_TRUE(Eventually(
      [&] {
        ++polls;
        return set.load();
      },
      kWaitBound, 1ms));
  other.join();
  // The third look may already see it: the other thread can set it between that look's count
  // and its read.
  EXPECT_GE(polls.load(), 3);
}

TEST(Eventually, AConditionThatHoldsIsTakenAtOnce) {
  int polls = 0;
  EXPECT_TRUE(Eventually([&] { return ++polls > 0; }));
  EXPECT_EQ(polls, 1);
}

TEST(Eventually, GivesUpAfterTheBoundHavingLookedOnceMoreAtTheEnd) {
  int polls = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually(
      [&] {
        ++polls;
        return false;
      },
      30ms, 5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_GE(polls, 2);

  // The look after the bound counts: a condition that comes true only once the bound has passed
  // is still seen.
  const auto mark = std::chrono::steady_clock::now() + 20ms;
  EXPECT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= mark; }, 20ms, 50ms));

  int once = 0;
  EXPECT_FALSE(Eventually([&] { return ++once < 0; }, 0ms));
  EXPECT_EQ(once, 1);
}

TEST(WaitFor, SeesANotifiedConditionAndGivesUpOnOneNeverMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread other([&] {
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(WaitFor(cv, lock, [&] { return ready; }));
    EXPECT_TRUE(lock.owns_lock());
  }
  other.join();

  // A condition nobody makes true ends the wait at the bound, the lock held again.
  std::unique_lock lock(mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor(cv, lock, [] { return false; }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(lock.owns_lock());
}

TEST(PumpUntil, PumpsUntilTheConditionHoldsOrTheBoundPasses) {
  int pumps = 0;
  EXPECT_TRUE(PumpUntil([&] { return pumps == 3; }, [&] { ++pumps; }));
  EXPECT_EQ(pumps, 3);

  pumps = 0;
  EXPECT_TRUE(PumpUntil([] { return true; }, [&] { ++pumps; }));
  EXPECT_EQ(pumps, 0);

  // The look after the last pump counts.
  const auto start = std::chrono::steady_clock::now();
  bool made = false;
  EXPECT_FALSE(PumpUntil([] { return false; }, [] { std::this_thread::sleep_for(5ms); }, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(PumpUntil([&] { return made; }, [&] {
    std::this_thread::sleep_for(40ms);
    made = true;
  }, 20ms));
}

}  // namespace
}  // namespace tovami::testsupport
