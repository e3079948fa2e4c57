/*
 * Drives the policy through whole program runs with a real updater, a loopback feed, temporary
 * folders and a clock that moves only when told. Start plays one program start and leaving the
 * scope plays its end, while the data folder, the shell and the visible state belong to the
 * fixture and carry over, so a later Start meets what an earlier one left. Background results
 * reach the policy through ui, which a test must pump with RunUntil before it looks at them.
 */
#include "desktop/bootstrap/update_policy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "core/support/json.h"
#include "platform/testing/loopback_server.h"
#include "platform/testing/update_feed.h"
#include "platform/updater/linux_updater.h"
#include "desktop/bootstrap/ui_queue_test_fixture.h"
#include "testsupport/files.h"

namespace tovami::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tovami::testsupport::ReadFile;
void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

using testing::UiQueue;

// A shell whose answers the tests set and whose holds they count. It keeps the default input hold,
// which is granted with an empty release, so Held speaks of the coordinator's hold alone.
struct Shell : UpdateShell {
  int holds = 0, releases = 0;
  bool live_dictation = false, busy = false, check = true, install = false;
  std::vector<std::pair<std::string, std::string>> events;
  Grant TryMaintenance() override {
    // One hold at a time: a second request is refused until the first is released.
    if (live_dictation || holds > releases) return {};
    ++holds;
    // Shared by the copies of the release function, so calling it twice still counts one release
    // and holds never falls below releases.
    auto once = std::make_shared<bool>(false);
    return {[this, once] {
              if (!*once) ++releases;
              *once = true;
            },
            true};
  }
  bool Busy() override { return busy; }
  std::int64_t jobs = 0;  // set before a restart's task reads it
  std::int64_t RunningResourceJobs() override { return jobs; }
  bool CheckUpdates() override { return check; }
  bool AutoInstallUpdates() override { return install; }
  void Record(const std::string& e, const support::Err& err) override { events.emplace_back(e, support::MessageOf(err)); }
  bool Held() const { return holds > releases; }
};

// A real install folder, a loopback feed offering 2.0 on both channels, and a data folder.
struct UpdatePolicyTest : ::testing::Test {
  platform::testing::TempDir tmp;
  platform::testing::UpdateFeed feed;
  std::string install = tmp.Path() + "/root/app";
  std::string data = tmp.Path() + "/data";
  std::string marker = tmp.Path() + "/relaunched";
  support::FakeClock clock;
  UiQueue ui;
  Shell shell;
  Update state;

  void SetUp() override {
    fs::create_directories(install);
    fs::create_directories(data);
    WriteFile(install + "/VERSION", "1.0");
    // The packaged program does nothing but write to the marker file, which is how a test sees
    // that the relaunch really started it.
    const std::string pkg =
        platform::testing::ReleasePackage(tmp.Path(), "2.0", "echo started > \"$TOVAMI_TEST_RELAUNCHED\"");
    for (std::string ch : {"stable", "beta"}) feed.Publish(ch, "2.0", "new things", "p.tar.gz", pkg);
    // Set in the test's own environment so that the relaunched child inherits it.
    setenv("TOVAMI_TEST_RELAUNCHED", marker.c_str(), 1);
  }
  void TearDown() override {
    // Update tasks use the shell and the clock by reference, so they must end before the fixture
    // is destroyed.
    EXPECT_TRUE(UpdateTasks().Wait(30s));
    // Reaps relaunched programs that have exited; WNOHANG keeps one still running from blocking
    // the teardown.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  std::shared_ptr<platform::LinuxUpdater> Updater(const std::string& running = "1.0") {
    return std::make_shared<platform::LinuxUpdater>(platform::LinuxUpdaterConfig{
        .feed = feed.Base(), .public_key = feed.Key().PublicPem(), .release = true, .install = install, .version = running,
        .program = "tovami", .http = nullptr, .on_step = nullptr});
  }

  // One run of the program: its state machine and policy.
  struct Run {
    // The order matters: members are destroyed from the last up, so the policy goes before the
    // updates it refers to.
    std::shared_ptr<platform::LinuxUpdater> updater;
    std::unique_ptr<Updates> updates;
    std::unique_ptr<UpdatePolicy> policy;
  };
  Run Start(bool beta = false, const std::string& running = "1.0") {
    Run r;
    r.updater = Updater(running);
    r.updates = std::make_unique<Updates>(std::make_shared<PlatformUpdates>(r.updater), state, ui.Post(), clock);
    // Set before Schedule, because recovery compares the channel of the stage with this choice.
    r.updates->SetPrereleases(beta);
    r.policy = std::make_unique<UpdatePolicy>(*r.updates, r.updater, shell, data, running, ui.Post(), clock);
    r.policy->Schedule();
    return r;
  }
  // Checks, downloads and stages 2.0 as a user would, not automatically. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void Stage(Run& r) {
    r.updates->Check(clock.WallNow(), true);
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; })) << state.Phase;
    r.updates->Prepare(false);
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "staged"; })) << state.Phase;
  }
};

TEST_F(UpdatePolicyTest, UnreadableStateHoldsThisRunOnlyAndIsMovedAside) {
  WriteFile(data + "/updates.json", "{\"schema\":1,\"surprise\":true}");
  {
    // Without this the first tick would start a check and change the phase under test.
    shell.check = false;
    Run r = Start();
    EXPECT_EQ(state.Phase, "recovery-failed");
    EXPECT_TRUE(state.StateError);
    EXPECT_TRUE(shell.Held());
    EXPECT_TRUE(r.policy->UpdateApplying());
    bool ran = false;
    r.policy->RunResource([&] { ran = true; });
    // The job count is raised before a thread starts, so zero shows that the task was refused, not
    // just late.
    EXPECT_EQ(r.policy->ResourceJobs(), 0);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(fs::exists(data + "/updates.json"));
    ASSERT_FALSE(r.policy->MovedAside().empty());
    EXPECT_EQ(ReadFile(r.policy->MovedAside()), "{\"schema\":1,\"surprise\":true}");
    r.policy->Finished();
  }
  // The next start begins empty and holds nothing.
  shell = Shell{};
  shell.check = false;
  Run next = Start();
  EXPECT_EQ(state.Phase, "idle");
  EXPECT_FALSE(shell.Held());
  EXPECT_FALSE(next.policy->UpdateApplying());
  next.policy->Finished();
}

TEST_F(UpdatePolicyTest, TicksCheckAtStartThenEverySixHours) {
  shell.check = true;
  Run r = Start();
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  int first = feed.ManifestRequests();
  clock.Advance(15min);
  ASSERT_TRUE(ui.RunUntil([&] {
    std::lock_guard l(ui.mu);
    return ui.steps.empty();
  }));
  // Fifteen minutes allow another attempt, but the state machine does not call a check due yet, so
  // the feed sees no new request.
  EXPECT_EQ(feed.ManifestRequests(), first);
  // A channel switch makes a check due at once, but not sooner than 15 minutes after the last.
  r.updates->SetPrereleases(true);
  // The first check ran at the start and the clock now stands 15 minutes later. One minute earlier
  // is minute 14, still inside the spacing; the next tick, at minute 15, may check.
  r.policy->Tick(clock.WallNow() - 1min);
  EXPECT_EQ(state.Phase, "idle");
  r.policy->Tick(clock.WallNow());
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  // Five hours is far past the 15-minute spacing, so here it is the six-hour interval that holds
  // the check back.
  r.policy->Tick(clock.WallNow() + 5h);
  EXPECT_EQ(state.Phase, "available");
  r.policy->Tick(clock.WallNow() + 6h);
  EXPECT_EQ(state.Phase, "checking");
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "available"; }));
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, StageRecoveryAtStart) {
  shell.check = false;
  {
    Run r = Start();
    Stage(r);
    EXPECT_EQ(r.policy->Saved().Version, "2.0");
    r.policy->Finished();
  }
  // Read from the file and not from the policy, since the file is what the next start has to go
  // by.
  std::string stage = updatestate::Store(data + "/updates.json").Load()->Stage;
  ASSERT_FALSE(stage.empty());
  // A stage nothing names is removed at start.
  std::string stray = Updater()->WorkFolder() + "/stage-stray";
  fs::create_directories(stray);
  {
    Run r = Start();
    ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "staged"; }));
    EXPECT_EQ(state.Version, "2.0");
    // The recovery hold has been given back, so dictation is free although a release is staged.
    EXPECT_EQ(shell.holds, shell.releases);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(stage));
    r.policy->Finished();
  }
  // From the other channel: discarded and cleared from the file.
  {
    // The stage came from the stable channel and this run includes prereleases, so Recover
    // discards it.
    Run r = Start(true);
    ASSERT_TRUE(ui.RunUntil([&] { return !fs::exists(stage); }));
    ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty(); }));
    EXPECT_EQ(state.Phase, "idle");
    r.policy->Finished();
  }
}

TEST_F(UpdatePolicyTest, AppliedStageIsAcknowledgedOrDropped) {
  shell.check = false;
  std::string stage;
  {
    Run r = Start();
    Stage(r);
    stage = r.updates->Prepared()->Path();
    // Put in place without acknowledging, as a run killed just after the switch.
    ASSERT_EQ(r.updates->Prepared()->Apply(), nullptr);
    r.policy->Finished();
  }
  {
    Run r = Start(false, "3.0");
    ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty(); }));
    // Dropping the stage records the reason and then the result of saving, so the reason is the
    // last event but one.
    EXPECT_EQ(shell.events[shell.events.size() - 2].second, "completed update does not match the running host");
    r.policy->Finished();
  }
  // Written back as a leftover of the 2.0 run: acknowledged, idle.
  updatestate::State s;
  // Beta can keep its default: an applied stage is settled before the channels are compared.
  s.Schema = 1;
  s.Stage = stage;
  s.Version = "2.0";
  ASSERT_EQ(updatestate::Store(data + "/updates.json").Save(s), nullptr);
  Run r = Start(false, "2.0");
  // Also waits for the release, since the hold is given back only at the end of the recovery.
  ASSERT_TRUE(ui.RunUntil([&] { return r.policy->Saved().Stage.empty() && shell.holds == shell.releases; }));
  EXPECT_EQ(state.Phase, "idle");
  EXPECT_FALSE(fs::exists(fs::path(stage).parent_path()));
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, RestartWaitsForIdleThenInstallsAndRelaunches) {
  shell.check = false;
  Run r = Start();
  Stage(r);
  shell.busy = true;
  r.policy->RestartUpdate();
  EXPECT_TRUE(state.RestartQueued);
  EXPECT_FALSE(shell.Held());
  // The restart is queued but nothing has been taken or installed, so a quit may still go ahead.
  EXPECT_TRUE(r.policy->MayQuit());
  r.policy->CancelUpdateRestart();
  EXPECT_FALSE(state.RestartQueued);
  r.policy->RestartUpdate();
  // This busy tick sets the start of the idle time. One second later is too soon, and at exactly
  // two seconds the queued restart runs.
  r.policy->Tick(clock.WallNow());
  shell.busy = false;
  r.policy->Tick(clock.WallNow() + 1s);
  EXPECT_FALSE(shell.Held());
  r.policy->Tick(clock.WallNow() + 2s);
  EXPECT_TRUE(shell.Held());
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "ready"; })) << state.Phase;
  EXPECT_TRUE(r.policy->UpdateApplying());
  // The marker is written by another process, some time after the phase has become ready.
  ASSERT_TRUE(ui.RunUntil([&] { return !ReadFile(marker).empty(); }));
  EXPECT_EQ(ReadFile(install + "/VERSION"), "2.0");
  EXPECT_TRUE(r.policy->Saved().Stage.empty());
  r.policy->Finished();
}

// Resource work the shell runs itself is waited for too; after 30 s the restart gives up and
// dictation is free again.
TEST_F(UpdatePolicyTest, RestartWaitsForTheShellsResourceJobsAndGivesUpAfterThirtySeconds) {
  shell.check = false;
  Run r = Start();
  Stage(r);
  // Never goes back to zero, so the restart's wait can end only at its deadline.
  shell.jobs = 1;
  r.policy->RestartUpdate();
  EXPECT_TRUE(shell.Held());
  auto gaveUp = [&] {
    for (const auto& [e, m] : shell.events)
      if (e == "update_install" && m == "resource shutdown did not finish") return true;
    return false;
  };
  ASSERT_TRUE(ui.RunUntil([&] {
    // Each poll moves the fake clock one second, so the 30 second deadline passes quickly; the 30s
    // given to RunUntil is the test's own limit.
    clock.Advance(1s);
    return gaveUp();
  }, 30s));
  EXPECT_FALSE(state.RestartQueued);
  EXPECT_FALSE(shell.Held());
  EXPECT_FALSE(r.policy->UpdateApplying());
  // Giving up leaves the release staged and nothing installed, so the restart can be asked for
  // again.
  EXPECT_EQ(state.Phase, "staged");
  EXPECT_EQ(ReadFile(install + "/VERSION"), "1.0");
  r.policy->Finished();
}

TEST_F(UpdatePolicyTest, RefusedRelaunchRetriesWithoutInstallingAgain) {
  shell.check = false;
  Run r = Start();
  Stage(r);
  // The staged program cannot start: the relaunch fails.
  fs::remove(fs::path(r.updates->Prepared()->Path()).parent_path() / "payload" / "tovami");
  r.policy->Tick(clock.WallNow() + 3s);
  r.policy->RestartUpdate();
  ASSERT_TRUE(ui.RunUntil([&] { return state.Phase == "restart-failed"; })) << state.Phase;
  // The new files are in place but not running, so dictation stays held until a relaunch works.
  EXPECT_TRUE(shell.Held());
  // If the policy still reports an update as applying, it must also hold the release that the
  // retry depends on.
  EXPECT_FALSE(r.policy->UpdateApplying() && !r.policy->HoldsRelease());
  // Put straight into the install folder, because the retry only starts what is there and does not
  // unpack the stage again.
  WriteFile(install + "/tovami", "#!/bin/sh\necho started > \"$TOVAMI_TEST_RELAUNCHED\"\n");
  fs::permissions(install + "/tovami", fs::perms::owner_all);
  r.policy->RestartUpdate();
  ASSERT_TRUE(ui.RunUntil([&] { return !ReadFile(marker).empty(); }));
  EXPECT_EQ(state.Phase, "ready");
  r.policy->Finished();
}

}  // namespace
}  // namespace tovami::bootstrap
