// The update side alone, without an App: its hooks are a stand-in shell that records what it is
// asked.
#include "desktop/bootstrap/update_side.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/entities/whatsnew/whatsnew.h"

namespace tovami::bootstrap {
namespace {

// A shell with nothing running: every hold granted, nothing busy, posts run at once.
class StandInShell : public UpdateHooks {
 public:
  explicit StandInShell(State& state) : state_(state) {}
  Grant TryMaintenance() override { return {nullptr, true}; }
  bool Busy() override { return false; }
  bool CheckUpdates() override { return state_.Preferences.CheckUpdates; }
  bool AutoInstallUpdates() override { return state_.Preferences.AutoInstallUpdates; }
  void Invalidate() override { ++invalidated; }
  void Record(const std::string& event, const support::Err& err) override {
    records.push_back(event + " " + support::MessageOf(err));
  }
  bool AllowPrereleases() override { return false; }
  bool Onboarded() override { return true; }
  std::string Text(const std::string& key) override { return key; }
  bool OpenReminderWindow() override { return false; }
  void CloseReminderWindow() override {}
  void OpenUpdate() override {}
  void ProductNotificationAction(const std::string&, const std::string&) override {}
  PostFunc GatedPost() override {
    return [](std::function<void()> fn) { fn(); };
  }
  void OnQuit(const char* name, std::function<void()> fn) override {
    quit_steps.emplace_back(name);
    quits.push_back(std::move(fn));
  }
  void OnBeforeQuit(std::function<bool()>) override { ++before_quit; }
  void OnActivated(std::function<void(bool)>) override { ++activated; }
  bool SavePreferences(const application::Preferences& prefs) override {
    saved.push_back(prefs);
    state_.Preferences = prefs;
    return true;
  }

  int invalidated = 0, before_quit = 0, activated = 0;
  std::vector<std::string> records, quit_steps;
  std::vector<std::function<void()>> quits;
  std::vector<application::Preferences> saved;

 private:
  State& state_;
};

struct UpdateSideAlone : ::testing::Test {
  State state;
  AppParts parts;
  AppOptions options;
  std::string data_dir = "unused";
  std::string version = kAppVersion;
  support::FakeClock clock;
  StandInShell shell{state};
  UpdateSide side{state, parts, options, data_dir, version, clock, shell};

  UpdateSideAlone() { state.Preferences = application::DefaultPreferences("windows"); }
};

TEST_F(UpdateSideAlone, WithoutASourceTheMachineRunsAloneAndClosesAtQuit) {
  EXPECT_EQ(side.Updates(), nullptr);
  EXPECT_FALSE(side.UpdateApplying());
  side.Start(false);
  ASSERT_NE(side.Updates(), nullptr);
  EXPECT_FALSE(side.Updates()->HasSource());
  EXPECT_EQ(side.UpdatePolicy(), nullptr);
  EXPECT_EQ(side.UpdateReminders(), nullptr);
  EXPECT_EQ(side.updater, nullptr);
  // Nothing asks the shell's quit or the notification hooks but the machine's close.
  EXPECT_EQ(shell.quit_steps, std::vector<std::string>{"updates"});
  EXPECT_EQ(shell.before_quit, 0);
  EXPECT_EQ(shell.activated, 0);
  EXPECT_FALSE(parts.UpdateBusy);
  EXPECT_FALSE(parts.UpdateAction);
  EXPECT_FALSE(side.UpdateApplying());
  // Without a policy these do nothing.
  side.RestartUpdate();
  side.CloseReminder();
  side.RemindStep(clock.WallNow());
  for (auto& quit : shell.quits) quit();
}

TEST_F(UpdateSideAlone, WhatsNewShowsTheReleasesSinceTheSeenOneAndDismissalMovesItForward) {
  const auto& releases = ui::whatsnew::Releases();
  ASSERT_FALSE(releases.empty());
  // Seen long ago: the slides of every release since.
  state.Preferences.WhatsNewSeen = "0.0.1";
  side.ShowWhatsNew();
  const auto expected = ui::whatsnew::Between(releases, "0.0.1", version);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(state.WhatsNew.Slides, expected);
  EXPECT_EQ(state.WhatsNew.Seq, 1);
  EXPECT_EQ(shell.invalidated, 1);

  side.DismissWhatsNew();
  EXPECT_TRUE(state.WhatsNew.Slides.empty());
  ASSERT_EQ(shell.saved.size(), 1u);
  EXPECT_EQ(shell.saved[0].WhatsNewSeen, version);
  // Seen now: nothing more to show.
  side.ShowWhatsNew();
  EXPECT_TRUE(state.WhatsNew.Slides.empty());
  EXPECT_EQ(state.WhatsNew.Seq, 1);

  // A later build's seen version is never lowered.
  state.Preferences.WhatsNewSeen = "99.0.0";
  side.DismissWhatsNew();
  EXPECT_EQ(shell.saved.size(), 1u);
  EXPECT_EQ(state.Preferences.WhatsNewSeen, "99.0.0");

  // The action shows the running release's slides whatever was seen.
  side.ShowWhatsNewSlides();
  EXPECT_EQ(state.WhatsNew.Slides, ui::whatsnew::Latest(version));
  EXPECT_EQ(state.WhatsNew.Seq, 2);
}

}  // namespace
}  // namespace tovami::bootstrap
