#include "desktop/bootstrap/uiqueue/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovami::bootstrap {
namespace {

// A poll posts its gathered closure every period; Stop joins it, and nothing is gathered or
// posted once Stop has returned, also when Stop comes while a gather is under way.
TEST(PermissionPoll, PostsEveryPeriodAndStopJoins) {
  std::mutex mu;
  std::condition_variable cv;
  int posted = 0;
  std::atomic<int> gathered{0};
  std::atomic<bool> inGather{false};
  auto post = [&](std::function<void()> fn) {
    fn();
    std::lock_guard lock(mu);
    ++posted;
    cv.notify_all();
  };
  {
    PermissionPoll poll(post,
                        [&]() -> std::function<void()> {
                          inGather = true;
                          ++gathered;
                          inGather = false;
                          return [] {};
                        },
                        std::chrono::milliseconds(5));
    EXPECT_FALSE(poll.Running());
    poll.Start();
    poll.Start();
    EXPECT_TRUE(poll.Running());
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return posted >= 3; }));
    }
    poll.Stop();
    EXPECT_FALSE(poll.Running());
    EXPECT_FALSE(inGather);
    const int after = gathered;
    poll.Stop();  // harmless twice
    EXPECT_EQ(gathered, after);
    std::lock_guard lock(mu);
    EXPECT_LE(posted, after);
  }
  // The destructor stops a running poll that has not ticked yet.
  std::atomic<int> ticks{0};
  {
    PermissionPoll poll([&](std::function<void()>) { ++ticks; }, [] { return std::function<void()>([] {}); },
                        std::chrono::hours(1));
    poll.Start();
  }
  EXPECT_EQ(ticks, 0);
  // No closure gathered: nothing posted.
  {
    std::atomic<int> asked{0};
    std::atomic<int> posts{0};
    PermissionPoll poll([&](std::function<void()>) { ++posts; },
                        [&] {
                          ++asked;
                          return std::function<void()>();
                        },
                        std::chrono::milliseconds(1));
    poll.Start();
    while (asked < 3) std::this_thread::yield();
    poll.Stop();
    EXPECT_EQ(posts, 0);
  }
}

}  // namespace
}  // namespace tovami::bootstrap
