/*
 * Runs the update machine against a feed, downloads and stages that the tests control, so each
 * test decides in which order results arrive. A test starts an operation on u, fulfils the promise
 * its task is blocked on, and then lets ui.RunUntil run the posted steps until the phase or
 * another condition is reached. The hooks write events and persisted stages into the fixture,
 * where the tests count them. Blocked tasks have to be answered before a test ends, because
 * TearDown waits for them.
 */
#include "desktop/bootstrap/updates.h"
#include "desktop/bootstrap/ui_queue_test_fixture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <tuple>

namespace tovami::bootstrap {
namespace {

// The update record field by field (the interface record has no comparison of its own).
bool Same(const Update& a, const Update& b) {
  // Both lists must name the same fields in the same order; a field left out of both is silently
  // ignored by the comparison.
  return std::tie(a.Phase, a.Version, a.Notes, a.Downloaded, a.Total, a.Checked, a.RestartQueued, a.ReminderVisible,
                  a.StateError) == std::tie(b.Phase, b.Version, b.Notes, b.Downloaded, b.Total, b.Checked,
                                            b.RestartQueued, b.ReminderVisible, b.StateError);
}

using namespace std::chrono_literals;

using testing::UiQueue;

// A stage that does no work: a test sets the errors it should return, and the counters show how
// often it was discarded or acknowledged. Apply marks it applied just when no error is set.
struct Stage : PreparedRelease {
  std::string version;
  support::Err apply_err, discard_err, ack_err;
  std::atomic<int> discards{0}, acks{0};
  bool applied = false;
  support::Err Acknowledge() override {
    ++acks;
    return ack_err;
  }
  bool Applied() override { return applied; }
  support::Err Apply() override {
    if (!apply_err) applied = true;
    return apply_err;
  }
  support::Err Discard() override {
    ++discards;
    return discard_err;
  }
  std::string Path() override { return "/stage/" + version; }
  std::string Version() override { return version; }
};

// A feed whose answers the test hands out one at a time, so it decides when each check ends.
struct Feed : UpdateSource {
  bool enabled = true;
  std::mutex mu;
  std::deque<std::promise<support::Result<std::optional<Release>>>> waiting;
  std::atomic<int> calls{0};
  std::vector<bool> channels;
  std::vector<support::Context> contexts;
  // Blocks the task's thread until Answer fulfils its promise. The wait happens outside the lock,
  // since Answer needs the same mutex to reach the promise.
  support::Result<std::optional<Release>> Check(const support::Context& ctx, bool pre) override {
    std::future<support::Result<std::optional<Release>>> f;
    {
      std::lock_guard lock(mu);
      channels.push_back(pre);
      contexts.push_back(ctx);
      waiting.emplace_back();
      f = waiting.back().get_future();
    }
    ++calls;
    return f.get();
  }
  bool Enabled() override { return enabled; }
  void Answer(support::Result<std::optional<Release>> r) {
    // The check's task may not have reached Check yet, so this polls for a waiting promise,
    // dropping the lock between tries. The oldest check is answered first.
    while (true) {
      {
        std::lock_guard lock(mu);
        if (!waiting.empty()) {
          waiting.front().set_value(std::move(r));
          waiting.pop_front();
          return;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }
};

// A release whose download the test completes by hand.
struct Download {
  // A promise can be fulfilled once, so one Download serves a single Prepare call; a retry needs a
  // new one.
  std::promise<support::Result<PreparedPtr>> result;
  std::promise<platform::ProgressFunc> progress;
  std::shared_ptr<Stage> stage = std::make_shared<Stage>();
};

Release MakeRelease(const std::string& version, std::shared_ptr<Download> d) {
  d->stage->version = version;
  Release r{version, "notes " + version, nullptr};
  r.Prepare = [d](const support::Context&, platform::ProgressFunc p) {
    d->progress.set_value(p);
    return d->result.get_future().get();
  };
  return r;
}

struct UpdateMachine : ::testing::Test {
  UiQueue ui;
  support::FakeClock clock;
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  Update state;
  std::vector<std::pair<std::string, support::Err>> events;
  std::vector<std::pair<PreparedPtr, bool>> persisted;
  support::Err persist_err;
  // Declared after ui, clock and state so that it is destroyed before the objects it refers to.
  std::unique_ptr<Updates> u;
  support::WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);

  // Waits in real time, as UpdateTasks does not use the fake clock; a check or download left
  // unanswered fails the test here.
  void TearDown() override { EXPECT_TRUE(UpdateTasks().Wait(30s)); }
  void SetUp() override {
    // Also called within a test to start over. The new machine resets state before the old one is
    // destroyed, whose destructor does not write to it; events, persisted and persist_err carry
    // over.
    u = std::make_unique<Updates>(feed, state, ui.Post(), clock);
    u->record = [this](const std::string& e, const support::Err& err) { events.emplace_back(e, err); };
    u->persist = [this](PreparedPtr p, bool a) {
      persisted.emplace_back(p, a);
      return persist_err;
    };
  }
  // Every answered check has posted its result (its task cancels its deadline after posting)
  // and every posted step has run.
  void Settle() {
    ASSERT_TRUE(ui.RunUntil([&] {
      std::lock_guard lock(feed->mu);
      for (const auto& c : feed->contexts) {
        if (!c.Done()) return false;
      }
      std::lock_guard ui_lock(ui.mu);
      return ui.steps.empty();
    }));
  }
  void CheckAndAnswer(bool manual, support::Result<std::optional<Release>> r) {
    u->Check(now, manual);
    ASSERT_EQ(state.Phase, "checking");
    feed->Answer(std::move(r));
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase != "checking"; }));
  }
  // From a fresh machine to "staged" with a user-started download.
  std::shared_ptr<Download> StageRelease(const std::string& version) {
    auto d = std::make_shared<Download>();
    CheckAndAnswer(true, std::optional<Release>(MakeRelease(version, d)));
    u->Prepare(false);
    EXPECT_EQ(state.Phase, "downloading");
    d->result.set_value(PreparedPtr(d->stage));
    EXPECT_TRUE(ui.RunUntil([&] { return state.Phase != "downloading"; }));
    EXPECT_EQ(state.Phase, "staged");
    return d;
  }
};

TEST_F(UpdateMachine, StartsUnsupportedWithoutAnUsableSource) {
  Update s;
  Updates none(nullptr, s, ui.Post(), clock);
  EXPECT_EQ(s.Phase, "unsupported");
  EXPECT_FALSE(none.Due(now));
  auto off = std::make_shared<Feed>();
  off->enabled = false;
  Updates disabled(off, s, ui.Post(), clock);
  EXPECT_EQ(s.Phase, "unsupported");
  disabled.Check(now, true);
  EXPECT_EQ(off->calls, 0);
  EXPECT_EQ(state.Phase, "idle");
}

TEST_F(UpdateMachine, CheckResults) {
  EXPECT_TRUE(u->Due(now));
  CheckAndAnswer(true, std::optional<Release>());
  EXPECT_EQ(state.Phase, "current");
  // The check began at now, so five hours later is too soon and exactly six is enough.
  EXPECT_FALSE(u->Due(now + 5h));
  EXPECT_TRUE(u->Due(now + 6h));

  CheckAndAnswer(true, support::Fail(support::Wrap("feed", platform::ErrNoRelease())));
  EXPECT_EQ(state.Phase, "no-release");
  // One event for the current result and one for no-release, which counts as an answer and is
  // recorded without an error.
  EXPECT_EQ(events.size(), 2u);

  auto d = std::make_shared<Download>();
  CheckAndAnswer(false, std::optional<Release>(MakeRelease("2.0", d)));
  EXPECT_EQ(state.Phase, "available");
  EXPECT_EQ(state.Version, "2.0");
  Update before = state;

  // A failed automatic check leaves no trace; a manual one shows the previous release.
  CheckAndAnswer(false, support::Fail(support::NewError("offline")));
  EXPECT_TRUE(Same(state, before));
  CheckAndAnswer(true, support::Fail(support::NewError("offline")));
  EXPECT_EQ(state.Phase, "check-failed");
  EXPECT_EQ(state.Version, "2.0");
  EXPECT_EQ(state.Checked, before.Checked);
  EXPECT_EQ(events.back().first, "update_check");
  EXPECT_NE(events.back().second, nullptr);

  std::size_t recorded = events.size();
  // The disabled error is found inside the joined one; the event count stays the same because this
  // outcome records nothing.
  CheckAndAnswer(true, support::Fail(platform::JoinErrors({support::NewError("x"), platform::ErrUpdatesDisabled()})));
  EXPECT_EQ(state.Phase, "unsupported");
  EXPECT_EQ(events.size(), recorded);
  EXPECT_FALSE(u->Due(now + 24h));
}

TEST_F(UpdateMachine, LateResultsAreDropped) {
  u->Check(now, false);
  // The running check copied the old channel value when it started, so its answer, release 9, must
  // not appear. The switch also clears the attempt time, which makes a new check due at once.
  u->SetPrereleases(true);
  EXPECT_EQ(state.Phase, "idle");
  feed->Answer(std::optional<Release>(Release{"9", "", nullptr}));
  Settle();
  EXPECT_EQ(state.Phase, "idle");
  EXPECT_TRUE(u->Due(now));

  // Turning automatic checks off drops an automatic check, not a manual one.
  u->Preferences(true, false);
  u->Check(now, false);
  u->Preferences(false, false);
  EXPECT_EQ(state.Phase, "idle");
  feed->Answer(std::optional<Release>());
  Settle();
  EXPECT_EQ(state.Phase, "idle");
  u->Check(now, true);
  u->Preferences(false, false);
  EXPECT_EQ(state.Phase, "checking");
  feed->Answer(std::optional<Release>());
  Settle();
  EXPECT_EQ(state.Phase, "current");
  // The first check took its channel before the switch; the two after it ask with prereleases.
  EXPECT_EQ(feed->channels, (std::vector<bool>{false, true, true}));

  u->Check(now, true);
  u->Close();
  // Close has cancelled this check's context, so the context cannot show whether the result was
  // posted. The count is read before the answer so that a rise shows this result arriving.
  int before = ui.posted;
  feed->Answer(std::optional<Release>());
  ASSERT_TRUE(ui.RunUntil([&] { return ui.posted > before; }));
  Settle();
  EXPECT_EQ(state.Phase, "checking");
  EXPECT_FALSE(u->Due(now + 24h));
}

TEST_F(UpdateMachine, AutomaticDownloadFollowsAutomaticCheckOnly) {
  u->Preferences(true, true);
  auto d = std::make_shared<Download>();
  CheckAndAnswer(true, std::optional<Release>(MakeRelease("2.0", d)));
  EXPECT_EQ(state.Phase, "available");
  CheckAndAnswer(false, std::optional<Release>(MakeRelease("2.0", d)));
  // The step that handles the check also starts the download, so the phase goes from checking
  // straight to downloading and available is not seen.
  EXPECT_EQ(state.Phase, "downloading");
  EXPECT_TRUE(u->Automatic());

  // Progress, then the user turns automatic installing off: the download is dropped and the
  // stage it still delivers is discarded.
  auto progress = d->progress.get_future().get();
  progress(10, 100);
  ASSERT_TRUE(ui.RunUntil([&] { return state.Downloaded == 10; }));
  EXPECT_EQ(state.Total, 100);
  u->Preferences(true, false);
  EXPECT_EQ(state.Phase, "available");
  // This report carries the generation of the dropped download, so 50 never reaches the record;
  // Downloaded stays at the 0 that Become set.
  progress(50, 100);
  d->result.set_value(PreparedPtr(d->stage));
  ASSERT_TRUE(ui.RunUntil([&] { return d->stage->discards == 1; }));
  Settle();
  EXPECT_EQ(state.Phase, "available");
  EXPECT_EQ(state.Downloaded, 0);
  EXPECT_EQ(u->Prepared(), nullptr);

  // Turning both on while "available" starts the download at once.
  auto d2 = std::make_shared<Download>();
  CheckAndAnswer(true, std::optional<Release>(MakeRelease("2.1", d2)));
  u->Preferences(true, true);
  EXPECT_EQ(state.Phase, "downloading");
  d2->result.set_value(PreparedPtr(d2->stage));
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "staged"; }));
  // The overtaken download never reached persist, so the one entry belongs to 2.1, marked
  // automatic.
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_TRUE(persisted[0].second);
  u->Check(now, true);
  u->Prepare(false);
  EXPECT_EQ(state.Phase, "staged");
}

TEST_F(UpdateMachine, UserDownloadSurvivesAutomaticOffAndFailuresDiscard) {
  auto d = std::make_shared<Download>();
  CheckAndAnswer(true, std::optional<Release>(MakeRelease("2.0", d)));
  u->Prepare(false);
  u->Preferences(false, false);
  EXPECT_EQ(state.Phase, "downloading");
  // The download succeeds but saving it fails: the stage is discarded once, while the found
  // release stays for another try.
  persist_err = support::NewError("disk full");
  d->result.set_value(PreparedPtr(d->stage));
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase != "downloading"; }));
  EXPECT_EQ(state.Phase, "prepare-failed");
  EXPECT_EQ(d->stage->discards, 1);
  EXPECT_TRUE(u->Found().has_value());

  persist_err = nullptr;
  auto d2 = std::make_shared<Download>();
  CheckAndAnswer(true, std::optional<Release>(MakeRelease("2.0", d2)));
  u->Prepare(false);
  // A null stage without an error counts as a failure with a message of its own.
  d2->result.set_value(PreparedPtr());
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase != "downloading"; }));
  EXPECT_EQ(state.Phase, "prepare-failed");
  EXPECT_EQ(support::MessageOf(events.back().second), "updater returned no prepared artifact");
}

TEST_F(UpdateMachine, ApplyOutcomes) {
  std::promise<support::Err> out;
  u->Apply([&](support::Err e) { out.set_value(e); });
  // done has already run inside Apply, so get does not block and no queue step is needed.
  EXPECT_EQ(support::MessageOf(out.get_future().get()), "no staged update");
  EXPECT_EQ(state.Phase, "idle");

  // Success: the file is cleared first, then the transaction acknowledged.
  auto d = StageRelease("2.0");
  // Staging has saved one entry; once it is removed, the single null entry seen later is the
  // clearing done by Apply.
  persisted.clear();
  std::optional<support::Err> done;
  u->Apply([&](support::Err e) { done = e; });
  EXPECT_EQ(state.Phase, "applying");
  ASSERT_TRUE(ui.RunUntil([&] { return done.has_value(); }));
  EXPECT_EQ(*done, nullptr);
  EXPECT_EQ(state.Phase, "ready");
  EXPECT_EQ(d->stage->acks, 1);
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].first, nullptr);
  u->SetPrereleases(true);
  EXPECT_FALSE(u->IncludePrereleases());
}

TEST_F(UpdateMachine, ApplyFailures) {
  // An ordinary error with a removable stage gives prepare-failed, and the machine stays usable.
  // With a stuck stage, busy, ErrNeedsRecovery and locked are joined and the machine blocks. An
  // interrupted transaction blocks without trying to discard.
  struct Case {
    const char* name;
    support::Err apply, discard;
    const char* phase;
    bool blocked;
  } cases[] = {
      {"ordinary error, stage removable", support::NewError("busy"), nullptr, "prepare-failed", false},
      {"ordinary error, stage stuck", support::NewError("busy"), support::NewError("locked"), "recovery-failed", true},
      {"interrupted transaction", support::Wrap("apply", platform::ErrNeedsRecovery()), nullptr, "recovery-failed", true},
  };
  for (const Case& c : cases) {
    SetUp();
    auto d = StageRelease("2.0");
    d->stage->apply_err = c.apply;
    d->stage->discard_err = c.discard;
    std::optional<support::Err> done;
    u->Apply([&](support::Err e) { done = e; });
    ASSERT_TRUE(ui.RunUntil([&] { return done.has_value(); })) << c.name;
    EXPECT_EQ(state.Phase, c.phase) << c.name;
    EXPECT_EQ(u->Blocked(), c.blocked) << c.name;
    EXPECT_TRUE(support::IsIn(*done, *c.apply)) << c.name;
    if (c.discard) {
      EXPECT_TRUE(support::IsIn(*done, *platform::ErrNeedsRecovery())) << c.name;
    }
    if (c.blocked) {
      u->Check(now, true);
      EXPECT_EQ(state.Phase, "recovery-failed");
      EXPECT_FALSE(u->Due(now + 24h));
    } else {
      EXPECT_EQ(u->Prepared(), nullptr);
    }
  }
}

TEST_F(UpdateMachine, AcknowledgeFailures) {
  auto stage = std::make_shared<Stage>();
  stage->ack_err = support::NewError("ack failed");
  // Written back to the file: the next start acknowledges again.
  support::Err err = u->AcknowledgeApplied(stage, true);
  EXPECT_EQ(err, stage->ack_err);
  EXPECT_TRUE(state.StateError);
  // First the null entry that clears the record, then the stage written back after the failed
  // acknowledgement.
  ASSERT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted[1].first, stage);
  // Without the file it needs recovery.
  u->persist = nullptr;
  // Without the hook nothing can be written back, which turns the plain ack error into a joined
  // one.
  err = u->AcknowledgeApplied(stage, true);
  EXPECT_TRUE(support::IsIn(err, *platform::ErrNeedsRecovery()));
  EXPECT_TRUE(support::IsIn(err, *stage->ack_err));
  EXPECT_NE(support::MessageOf(err).find("completed receipt persistence is unavailable"), std::string::npos);
}

TEST_F(UpdateMachine, InvalidateFailureBlocks) {
  auto d = StageRelease("2.0");
  d->stage->discard_err = support::NewError("in use");
  // The switch has to discard the stage first; that fails, so the channel keeps its old value and
  // the machine blocks.
  u->SetPrereleases(true);
  EXPECT_FALSE(u->IncludePrereleases());
  EXPECT_EQ(state.Phase, "recovery-failed");
  EXPECT_TRUE(u->Blocked());
  u->Prepare(false);
  EXPECT_EQ(state.Phase, "recovery-failed");
}

}  // namespace
}  // namespace tovami::bootstrap
