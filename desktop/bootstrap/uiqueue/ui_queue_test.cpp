#include "desktop/bootstrap/uiqueue/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

// A UI thread like the framework's: run-on-main queues to one loop thread and waits; once the
// loop has ended it answers false at once, also to those already waiting.
class Loop {
 public:
  Loop() : thread_([this] { Run(); }) {}
  ~Loop() {
    End();
    thread_.join();
  }
  bool RunOnMain(std::function<void()> fn) {
    auto done = std::make_shared<bool>(false);
    std::unique_lock lock(mu_);
    if (ended_) return false;
    work_.push_back([fn = std::move(fn), done, this] {
      fn();
      std::lock_guard l(mu_);
      *done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    tovami::testsupport::WaitFor(cv_, lock, [&] { return *done || ended_; });
    return *done;
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    work_.clear();
    cv_.notify_all();
  }
  // Holds the UI thread until Unblock.
  void Block() {
    RunOnMainAsync([this] {
      std::unique_lock lock(mu_);
      EXPECT_TRUE(tovami::testsupport::WaitFor(cv_, lock, [&] { return !blocked_; }));
    });
  }
  void Unblock() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void RunOnMainAsync(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    blocked_ = true;
    work_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return ended_ || !work_.empty(); });
      if (ended_) return;
      auto fn = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool ended_ = false;
  bool blocked_ = false;
  std::thread thread_;
};

// What the UI thread saw: closures as "t<thread>:<n>" and "|" for each invalidate.
struct Seen {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Copy() {
    std::lock_guard lock(mu);
    return events;
  }
};

TEST(UiQueue, ThreePostersRunInOrderOnTheUiThreadInBatchesEachEndingWithOneInvalidate) {
  Loop loop;
  Seen seen;
  std::atomic<int> onUi{0}, offUi{0};
  UiThreadQueue queue([&](std::function<void()> fn) { return loop.RunOnMain(std::move(fn)); },
                      [&] { seen.Add("|"); });
  queue.Start();
  constexpr int kPerThread = 300;
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) {
        queue.Post([&, t, n] {
          (std::this_thread::get_id() == loop.Id() ? onUi : offUi)++;
          seen.Add(std::string("t").append(std::to_string(t)).append(":").append(std::to_string(n)));
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // A closure posted last: its batch is the final one.
  ASSERT_TRUE(queue.PostWait([&] { seen.Add("end"); }));
  auto events = seen.Copy();
  queue.Stop();

  EXPECT_EQ(onUi.load(), 3 * kPerThread);
  EXPECT_EQ(offUi.load(), 0);
  std::vector<int> next(3, 0);
  bool inBatch = false;
  for (const auto& e : events) {
    if (e == "|") {
      EXPECT_TRUE(inBatch) << "an invalidate without a closure before it";
      inBatch = false;
      continue;
    }
    inBatch = true;
    if (e == "end") continue;
    int t = e[1] - '0';
    EXPECT_EQ(std::stoi(e.substr(3)), next[t]) << e;
    next[t]++;
  }
  EXPECT_FALSE(inBatch) << "the last batch ended without an invalidate";
  EXPECT_EQ(events.end()[-2], "end");
  EXPECT_EQ(next, std::vector<int>(3, kPerThread));
}

TEST(UiQueue, PostingNeverRunsInlineAndPostsDuringABatchFormTheNextBatch) {
  Loop loop;
  Seen seen;
  UiThreadQueue queue([&](std::function<void()> fn) { return loop.RunOnMain(std::move(fn)); },
                      [&] { seen.Add("|"); });
  queue.Start();
  ASSERT_TRUE(queue.PostWait([&] {
    seen.Add("a");
    queue.Post([&] { seen.Add("c"); });  // from the UI thread: queued, not run here
    seen.Add("b");
  }));
  ASSERT_TRUE(queue.PostWait([] {}));
  queue.Stop();
  auto events = seen.Copy();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
            (std::vector<std::string>{"a", "b", "|", "c", "|"}));
}

TEST(UiQueue, PostWaitIsReleasedWhenItsBatchIsDroppedAtShutdown) {
  Loop loop;
  std::atomic<bool> ran{false};
  UiThreadQueue queue([&](std::function<void()> fn) { return loop.RunOnMain(std::move(fn)); }, [] {});
  queue.Start();
  loop.Block();  // the UI thread is busy, so the batch waits in run-on-main
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = queue.PostWait([&] { ran = true; }) ? 1 : 0; });
  // The loop ends while the batch waits: the batch is dropped and the waiter released.
  loop.End();
  loop.Unblock();
  waiter.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_FALSE(ran.load());

  // After shutdown PostWait returns at once.
  queue.Stop();
  EXPECT_FALSE(queue.PostWait([&] { ran = true; }));
  EXPECT_FALSE(ran.load());
}

TEST(UiQueue, LevelsAreCoalescedIntoOnePendingPostWithTheLast48) {
  Loop loop;
  UiThreadQueue queue([&](std::function<void()> fn) { return loop.RunOnMain(std::move(fn)); }, [] {});
  std::vector<std::vector<float>> delivered;  // UI thread only
  LevelPosts levels(queue, [&](const std::vector<float>& v) { delivered.push_back(v); });
  // Not started yet: nothing drains, so every push lands in the one pending post.
  for (int i = 0; i < 100; ++i) levels.Push(static_cast<float>(i));
  queue.Start();
  ASSERT_TRUE(queue.PostWait([] {}));
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_EQ(delivered[0].size(), LevelPosts::kKept);
  EXPECT_EQ(delivered[0].front(), 52.0f);
  EXPECT_EQ(delivered[0].back(), 99.0f);
  levels.Push(100.0f);
  ASSERT_TRUE(queue.PostWait([] {}));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].back(), 100.0f);
  queue.Stop();
}

}  // namespace
}  // namespace tovami::bootstrap
