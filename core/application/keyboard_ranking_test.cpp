/*
 * Drives the scheduler with a scripted ranker and a fake clock, so budgets and debounces end when
 * a test says so. The ranker announces a call on a queue before answering it; a test waits on that
 * queue to know that a request is running and not merely pending. Outcomes are then received with
 * a real-time limit. Schedulers are declared after the clock, the ranker and the flags its lambda
 * captures, so they are destroyed first and their workers have ended before those go.
 */
#include "core/application/keyboard_ranking.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace tovami::application {
namespace {

using namespace std::chrono_literals;

// A ranker run by the test: each call is announced, then answered by `answer` (which may wait
// for the request's context to end, as a model that is too slow would).
class ScriptedRanker : public ports::KeyboardRanker {
 public:
  using Answer = std::function<support::Result<contracts::KeyboardRankResult>(const support::Context&,
                                                                             const contracts::KeyboardRankRequest&)>;
  explicit ScriptedRanker(Answer a) : answer(std::move(a)) {}
  // Runs on the scheduler's worker thread. The announcement goes out first because the answer may
  // block until the context ends.
  support::Result<contracts::KeyboardRankResult> RankKeyboard(const support::Context& ctx,
                                                              const contracts::KeyboardRankRequest& request) override {
    calls.TryPush(request.Revision);
    return answer(ctx, request);
  }
  Answer answer;
  support::BoundedQueue<std::uint64_t> calls{64};
};

// Passes on why the context ended: cancelled by a newer request, or past its budget.
support::Result<contracts::KeyboardRankResult> WaitForEnd(const support::Context& ctx,
                                                          const contracts::KeyboardRankRequest&) {
  ctx.Wait();
  return support::Fail(ctx.Error());
}

// Answers with the request's own order, reversed within the first span.
support::Result<contracts::KeyboardRankResult> Echo(const support::Context&, const contracts::KeyboardRankRequest& r) {
  // Identity and Revision must be copied, since an outcome that differs from the request in either
  // is refused as stale. The IDs keep the order in which the request lists them.
  contracts::KeyboardRankResult out;
  out.Identity = r.Identity;
  out.Revision = r.Revision;
  for (const auto& c : r.Candidates) out.Candidates.push_back({c.ID, std::nullopt});
  return out;
}

// Candidates a and b cover all five bytes of "nihao" and c covers the first two, so a and b share
// the first candidate's span and c lies outside it.
contracts::KeyboardRankRequest Request(std::uint64_t revision) {
  contracts::KeyboardRankRequest r;
  r.Identity = {"ime-1", 3};
  r.Revision = revision;
  r.Input = "nihao";
  r.Candidates = {{{"a", "你好", "rime"}, 0, 5}, {{"b", "拟好", "rime"}, 0, 5}, {{"c", "你", "rime"}, 0, 2}};
  return r;
}

// Waits in real time, so a broken scheduler fails the test instead of hanging it.
KeyboardRankOutcome Receive(const KeyboardRankAnswer& answer) {
  // EXPECT is used because ASSERT does not compile in a function that returns a value. After a
  // timeout the test goes on with an empty outcome, already marked as failed.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), 10s);
  auto got = answer->Pop(ctx);
  cancel();
  EXPECT_TRUE(got.has_value());
  return got.value_or(KeyboardRankOutcome{});
}

std::uint64_t NextCall(ScriptedRanker& r) {
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), 10s);
  auto got = r.calls.Pop(ctx);
  cancel();
  EXPECT_TRUE(got.has_value());
  return got.value_or(0);
}

// The worker sets its timers on its own thread. If the clock were advanced before they exist, they
// would start from the later time and not fire when the test expects, so this yields until n are
// pending, with a bound on the tries.
void WaitForTimers(support::FakeClock& clock, std::size_t n) {
  for (int i = 0; i < 100000 && clock.Pending() < n; ++i) std::this_thread::yield();
  ASSERT_GE(clock.Pending(), n);
}

TEST(KeyboardRanking, Configuration) {
  auto ranker = std::make_shared<ScriptedRanker>(Echo);
  // One setting is wrong in each row: a zero budget, a negative debounce, no ranker. The zero
  // debounce in the first and last rows is valid.
  for (auto [r, budget, debounce] :
       {std::tuple<std::shared_ptr<ports::KeyboardRanker>, support::Duration, support::Duration>{ranker, 0ms, 0ms},
        {ranker, 100ms, -1ms}, {nullptr, 100ms, 0ms}}) {
    auto k = KeyboardRanking::New(r, budget, debounce);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), ErrInvalidKeyboardRankingConfiguration());
  }
}

TEST(KeyboardRanking, NewerRequestCancelsOlder) {
  support::FakeClock clock;
  std::atomic<bool> block{true};
  auto ranker = std::make_shared<ScriptedRanker>([&](const support::Context& ctx, const contracts::KeyboardRankRequest& r) {
    // The exchange makes the first call alone block. The fake clock is not advanced, so the budget
    // cannot run out and it takes a cancellation to end the call.
    if (block.exchange(false)) return WaitForEnd(ctx, r);
    return Echo(ctx, r);
  });
  auto k = std::move(*KeyboardRanking::New(ranker, 100ms, 0ms, clock));
  auto first = k->Submit(Request(1));
  // Without this wait, request 2 could replace request 1 while it was still pending, and
  // cancelling a running call would go untested.
  EXPECT_EQ(NextCall(*ranker), 1u);  // running
  auto second = k->Submit(Request(2));
  KeyboardRankOutcome a = Receive(first);
  EXPECT_TRUE(support::IsCancelled(a.Err));
  EXPECT_FALSE(k->CanApply(a));
  KeyboardRankOutcome b = Receive(second);
  ASSERT_EQ(b.Err, nullptr) << support::MessageOf(b.Err);
  EXPECT_TRUE(k->CanApply(b));
  EXPECT_EQ(b.Result.Revision, 2u);
  // The queue is closed after its one outcome.
  auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), support::Clock::Real(), 10s);
  EXPECT_FALSE(second->Pop(ctx).has_value());
  cancel();
}

TEST(KeyboardRanking, PendingRequestIsReplaced) {
  support::FakeClock clock;
  // The first call ignores its cancellation until the test lets it go, so requests queue up.
  support::Signal release;
  std::atomic<bool> first{true};
  auto ranker = std::make_shared<ScriptedRanker>([&](const support::Context& ctx, const contracts::KeyboardRankRequest& r) {
    if (first.exchange(false)) release.Wait(support::Context::Background());
    return Echo(ctx, r);
  });
  auto k = std::move(*KeyboardRanking::New(ranker, 1s, 0ms, clock));
  auto running = k->Submit(Request(1));
  EXPECT_EQ(NextCall(*ranker), 1u);
  auto waiting = k->Submit(Request(2));
  auto newest = k->Submit(Request(3));
  // Answered by the third Submit itself, as the worker is still held in the first call.
  EXPECT_TRUE(support::IsCancelled(Receive(waiting).Err));  // replaced before it ran
  release.Notify();
  // Echo returned a usable result, yet the cancelled context takes precedence over it.
  EXPECT_TRUE(support::IsCancelled(Receive(running).Err));  // its context was cancelled meanwhile
  EXPECT_EQ(NextCall(*ranker), 3u);
  KeyboardRankOutcome last = Receive(newest);
  EXPECT_EQ(last.Err, nullptr);
  EXPECT_TRUE(k->CanApply(last));
  EXPECT_EQ(ranker->calls.Size(), 0u);  // request 2 never reached the ranker
}

TEST(KeyboardRanking, CloseAndFreeze) {
  support::FakeClock clock;
  auto ranker = std::make_shared<ScriptedRanker>(Echo);
  auto k = std::move(*KeyboardRanking::New(ranker, 1s, 0ms, clock));
  KeyboardRankOutcome ok = Receive(k->Submit(Request(1)));
  ASSERT_EQ(ok.Err, nullptr);
  k->Freeze();
  // The outcome was applicable when delivered; Freeze withdraws it, and the next Submit admits new
  // results without reviving this one, whose ticket is older.
  EXPECT_FALSE(k->CanApply(ok));
  KeyboardRankOutcome after = Receive(k->Submit(Request(2)));
  EXPECT_EQ(after.Err, nullptr);
  EXPECT_TRUE(k->CanApply(after));
  k->Close();
  k->Close();
  KeyboardRankOutcome closed = Receive(k->Submit(Request(3)));
  EXPECT_EQ(closed.Err, ErrKeyboardRankerClosed());
  // Close also withdraws an outcome that could be applied a moment before.
  EXPECT_FALSE(k->CanApply(after));
}

TEST(KeyboardRanking, BudgetIncludesDebounce) {
  support::FakeClock clock;
  auto ranker = std::make_shared<ScriptedRanker>(WaitForEnd);
  auto k = std::move(*KeyboardRanking::New(ranker, 12s, 150ms, clock));
  auto answer = k->Submit(Request(1));
  WaitForTimers(clock, 2);  // the budget and the debounce
  clock.Advance(150ms);
  // Waiting for the call shows that the debounce is over before the clock moves on.
  EXPECT_EQ(NextCall(*ranker), 1u);
  // 150 ms and 11850 ms add up to the 12 s budget. Had the budget started after the debounce, 150
  // ms would still be left and no outcome would arrive.
  clock.Advance(11850ms);
  EXPECT_TRUE(support::IsDeadlineExceeded(Receive(answer).Err));

  // A budget shorter than the debounce ends before the ranker is called.
  auto short_budget = std::move(*KeyboardRanking::New(ranker, 100ms, 150ms, clock));
  auto late = short_budget->Submit(Request(2));
  WaitForTimers(clock, 2);
  clock.Advance(100ms);
  EXPECT_TRUE(support::IsDeadlineExceeded(Receive(late).Err));
  // The first call was taken off the queue above, so an empty queue shows that request 2 ended
  // during its debounce.
  EXPECT_EQ(ranker->calls.Size(), 0u);
}

TEST(KeyboardRanking, StaleRevision) {
  support::FakeClock clock;
  auto ranker = std::make_shared<ScriptedRanker>([](const support::Context& ctx, const contracts::KeyboardRankRequest& r) {
    auto out = Echo(ctx, r);
    // One request is submitted, so its ticket is current and the wrong revision alone leads to the
    // refusal.
    out->Revision = 5;
    return out;
  });
  auto k = std::move(*KeyboardRanking::New(ranker, 1s, 0ms, clock));
  EXPECT_EQ(Receive(k->Submit(Request(6))).Err, ErrStaleKeyboardRanking());
}

TEST(KeyboardRanking, OrderAndCompletionChecks) {
  using RC = domain::RankedCandidate;
  // A row sets the two permissions, the returned order, the completion and the end of the first
  // span. Next to a completion the ranked list may be empty, which means no new order is proposed.
  struct Case {
    const char* name;
    bool allow_ordering, allow_completion;
    std::vector<RC> ranked;
    std::optional<domain::KeyboardCompletion> completion;
    int first_end;
    bool applies;
  } cases[] = {
      {"same order", false, false, {{"a", {}}, {"b", {}}, {"c", {}}}, {}, 5, true},
      {"same span to the front", false, false, {{"b", {}}, {"a", {}}, {"c", {}}}, {}, 5, true},
      {"other span to the front", false, false, {{"c", {}}, {"a", {}}, {"b", {}}}, {}, 5, false},
      {"not a permutation", false, false, {{"a", {}}, {"b", {}}}, {}, 5, false},
      {"ordered within the span", true, false, {{"b", {}}, {"a", {}}, {"c", {}}}, {}, 5, true},
      {"ordered across spans", true, false, {{"a", {}}, {"c", {}}, {"b", {}}}, {}, 5, false},
      {"completion", false, true, {}, domain::KeyboardCompletion{"nihao", "你好", "ni hao"}, 5, true},
      {"completion not allowed", false, false, {}, domain::KeyboardCompletion{"nihao", "你好", "ni hao"}, 5, false},
      {"first does not cover the input", false, true, {}, domain::KeyboardCompletion{"nihao", "你好", "ni hao"}, 4,
       false},
      {"completion with order needs ordering", false, true, {{"a", {}}, {"b", {}}, {"c", {}}},
       domain::KeyboardCompletion{"nihao", "你好", "ni hao"}, 5, false},
      {"completion with order", true, true, {{"b", {}}, {"a", {}}, {"c", {}}},
       domain::KeyboardCompletion{"nihao", "你好", "ni hao"}, 5, true},
      {"bad completion", false, true, {}, domain::KeyboardCompletion{"nihao", "你", "ni hao"}, 5, false},
  };
  for (const Case& c : cases) {
    support::FakeClock clock;
    auto ranker = std::make_shared<ScriptedRanker>([&c](const support::Context& ctx, const contracts::KeyboardRankRequest& r) {
      auto out = Echo(ctx, r);
      out->Candidates = c.ranked;
      out->Completion = c.completion;
      return out;
    });
    auto k = std::move(*KeyboardRanking::New(ranker, 1s, 0ms, clock));
    contracts::KeyboardRankRequest r = Request(1);
    r.AllowOrdering = c.allow_ordering;
    r.AllowCompletion = c.allow_completion;
    // Both ends move together so that a and b still share a span. With 4, the first candidate
    // stops one byte short of "nihao".
    r.Candidates[0].End = c.first_end;
    r.Candidates[1].End = c.first_end;
    // Run applies the same check as CanApply before it delivers, so the outcome's error already
    // shows the verdict.
    KeyboardRankOutcome out = Receive(k->Submit(r));
    EXPECT_EQ(out.Err == nullptr, c.applies) << c.name << ": " << support::MessageOf(out.Err);
    if (!c.applies) {
      EXPECT_EQ(out.Err, ErrStaleKeyboardRanking()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovami::application
