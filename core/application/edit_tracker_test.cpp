#include "core/application/edit_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/wait.h"

namespace tovami::application {
namespace {

using namespace std::chrono_literals;

// A followed field whose text and focus the test sets. With `slow`, every read outlives its
// deadline, as a hung UI Automation call does.
class Field : public ports::FieldReader {
 public:
  bool Follow(const contracts::TargetToken&) override { return true; }
  support::Result<ports::FieldRead> ReadField(const support::Context& ctx, const contracts::TargetToken& token) override {
    EXPECT_EQ(token, "tok");
    reads.fetch_add(1);
    if (slow) {
      ctx.Wait();
      return support::Fail(ctx.Error());
    }
    std::lock_guard lock(mu);
    if (typing) text += ".";
    return ports::FieldRead{text, focused};
  }
  void Release(const contracts::TargetToken&) override { releases.fetch_add(1); }
  void Set(std::string t, bool f = true) {
    std::lock_guard lock(mu);
    text = std::move(t);
    focused = f;
  }

  std::mutex mu;
  std::string text;
  bool focused = true;
  bool typing = false;  // the user types between every two reads
  std::atomic<bool> slow{false};
  std::atomic<int> reads{0};
  std::atomic<int> releases{0};
};

// The tracker's thread moves on its own between the test's steps: looked at without pause.
constexpr auto kWait = 10s;
constexpr auto kEvery = 0ms;
using tovami::testsupport::Eventually;

class EditTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker.Now = &clock;
    tracker.Report = [this](const EditReport& r) {
      std::lock_guard lock(mu);
      reports.push_back(r);
    };
  }
  void Start(const std::string& inserted = "hello world") {
    tracker.Track(field, "tok", {"s1", 7}, inserted);
    ASSERT_TRUE(Eventually([&] { return clock.Pending() == 1; }, kWait, kEvery));  // the ticker is armed
  }
  std::size_t Reported() {
    std::lock_guard lock(mu);
    return reports.size();
  }
  // One poll: the tick, its read and the read's end. Settlements are checked by the report's
  // read count, since the watch may still be finishing the tick when this returns.
  void Tick() {
    int before = field->reads.load();
    clock.Advance(400ms);
    ASSERT_TRUE(Eventually([&] { return field->reads.load() > before || Reported() > 0 || clock.Pending() == 0; }, kWait, kEvery));
    ASSERT_TRUE(Eventually([&] { return clock.Pending() <= 1; }, kWait, kEvery));
  }
  // Ticks until the watch reports.
  EditReport Settled() {
    for (int i = 0; i < 400 && Reported() == 0 && clock.Pending() > 0; ++i) Tick();
    tracker.Wait();
    std::lock_guard lock(mu);
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? EditReport{} : reports.back();
  }

  support::FakeClock clock;
  std::shared_ptr<Field> field = std::make_shared<Field>();
  EditTracker tracker;
  std::mutex mu;
  std::vector<EditReport> reports;
};

TEST_F(EditTrackerTest, IdleAfterFifteenSecondsUnchanged) {
  field->Set("Say hello world");
  Start();
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleIdle);
  EXPECT_EQ(r.Reads, 39);  // baseline at 0.4 s, idle at 15.4 s
  EXPECT_EQ(r.Failures, 0);
  EXPECT_EQ(r.Identity, (contracts::Identity{"s1", 7}));
  EXPECT_EQ(r.Outcome.Verdict, domain::ExtractCorrections("hello world", "Say hello world", "Say hello world", nullptr).Verdict);
  EXPECT_FALSE(r.Outcome.Verdict.empty());
  EXPECT_EQ(field->releases.load(), 1);
}

TEST_F(EditTrackerTest, IdleAfterTheLastEdit) {
  field->Set("I met Jon today");
  Start("I met Jon today");
  for (int i = 0; i < 10; ++i) Tick();
  field->Set("I met John today");  // seen at 4.4 s
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleIdle);
  EXPECT_EQ(r.Reads, 49);  // 4.4 s + 15 s = 19.4 s
  auto want = domain::ExtractCorrections("I met Jon today", "I met Jon today", "I met John today", nullptr);
  EXPECT_EQ(r.Outcome.Verdict, want.Verdict);
  EXPECT_EQ(r.Outcome.Pairs.size(), want.Pairs.size());
}

TEST_F(EditTrackerTest, MaxTimeWhileTyping) {
  field->Set("hello world");
  field->typing = true;
  Start();
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleMaxTime);
  EXPECT_EQ(r.Reads, 150);  // 60 s
}

TEST_F(EditTrackerTest, NoBaseline) {
  field->Set("something else");
  Start();
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleNoBaseline);
  EXPECT_EQ(r.Reads, 6);  // the first read after 2 s
  EXPECT_TRUE(r.Outcome.Verdict.empty());
  EXPECT_EQ(field->releases.load(), 1);
}

TEST_F(EditTrackerTest, NoBaselineAtOnceWithoutFocus) {
  field->Set("something else", false);
  Start();
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleNoBaseline);
  EXPECT_EQ(r.Reads, 1);
}

TEST_F(EditTrackerTest, NextDictation) {
  field->Set("hello world");
  Start();
  Tick();
  tracker.Settle();
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleNextDictation);
  EXPECT_FALSE(r.Outcome.Verdict.empty());
  EXPECT_EQ(r.Reads, 1);
}

TEST_F(EditTrackerTest, NextDictationBeforeBaseline) {
  field->Set("hello world");
  Start();
  // A new watch settles the old one; the new one is then settled too.
  tracker.Track(field, "tok", {"s2", 8}, "next");
  tracker.Settle();
  tracker.Wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  for (const EditReport& r : reports) {
    EXPECT_EQ(r.Settlement, kSettleNoBaseline);
    EXPECT_EQ(r.Reads, 0);
  }
  EXPECT_EQ(field->releases.load(), 2);
}

TEST_F(EditTrackerTest, AbandonedAfterThreeSlowReads) {
  field->Set("hello world");
  field->slow = true;
  Start();
  for (int i = 0; i < 3; ++i) {
    int before = field->reads.load();
    clock.Advance(i == 0 ? 400ms : 150ms);  // to the tick
    ASSERT_TRUE(Eventually([&] { return field->reads.load() > before; }, kWait, kEvery));
    ASSERT_TRUE(Eventually([&] { return clock.Pending() == 2; }, kWait, kEvery));  // the ticker and the read's deadline
    clock.Advance(250ms);
    ASSERT_TRUE(Eventually([&] { return clock.Pending() <= 1; }, kWait, kEvery));
  }
  tracker.Wait();
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Settlement, kSettleAbandoned);
  EXPECT_EQ(reports[0].Reads, 3);
  EXPECT_EQ(reports[0].Failures, 3);
  EXPECT_TRUE(reports[0].Outcome.Verdict.empty());
}

TEST_F(EditTrackerTest, ClearedComparesWithTheLastText) {
  field->Set("I met Jon today");
  Start("I met Jon today");
  Tick();
  field->Set("I met John today");
  Tick();
  field->Set("  \n");
  EditReport r = Settled();
  EXPECT_EQ(r.Settlement, kSettleCleared);
  EXPECT_EQ(r.Outcome.Verdict,
            domain::ExtractCorrections("I met Jon today", "I met Jon today", "I met John today", nullptr).Verdict);
}

TEST_F(EditTrackerTest, FocusLost) {
  field->Set("hello world");
  Start();
  Tick();
  field->Set("hello world", false);
  EXPECT_EQ(Settled().Settlement, kSettleFocusLost);
}

TEST(EditTracker, WithoutReportStillReleases) {
  support::FakeClock clock;
  auto field = std::make_shared<Field>();
  {
    EditTracker tracker;
    tracker.Now = &clock;
    tracker.Track(field, "tok", {"s", 1}, "x");
  }  // the destructor settles and waits
  EXPECT_EQ(field->releases.load(), 1);
}

}  // namespace
}  // namespace tovami::application
