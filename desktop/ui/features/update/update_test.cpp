/*
 * Runs the update blocks against a hand-built State and checks what they show and which actions
 * they send. A card or reminder test sets state.Update, calls Step to draw a frame offscreen,
 * looks elements up by key or text, clicks them and reads the recorded calls with Take. A change
 * to the state has to be followed by a Step before the next look. The notice draws nothing, so its
 * test calls it directly with a state and a recorder.
 */
#include "desktop/ui/features/update/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/ui/features/links/links.h"
#include "desktop/ui/features/testing/recording_actions.h"
#include "desktop/ui/shared/copy/copy.h"
#include "desktop/ui/shared/icons/icons.h"
#include "desktop/ui/shared/theme/theme.h"

namespace tovami::ui::update {
namespace {

namespace tk = platform::ui;
namespace keys = copy::keys;
using testing::RecordingActions;

// The recorder holds the address of `state` and the frame function captures `this`, so a Harness
// must stay where it was built. `state` is declared first because `actions` takes its address.
struct Harness {
  State state;
  RecordingActions actions{&state};
  // Read again in each frame to choose between the two blocks, so set it before the first Step.
  bool reminder = false;
  tk::Offscreen ui{640, 500, [this](Frame& f) {
                     const Tokens tokens = theme::Apply(f);
                     f.Root().Children([&] {
                       if (reminder) {
                         Reminder(f, state, actions, tokens);
                       } else {
                         Card(f, state, actions, tokens);
                       }
                     });
                   }};
  Harness() {
    // The static loads the icons once per process, with null meaning success. The result is still
    // checked in each constructor, so a failed load is reported by every test that builds a
    // Harness.
    static const bool loaded = icons::Load() == nullptr;
    EXPECT_TRUE(loaded);
  }
  // The expected texts are the English ones while the state's language stays at its default, so
  // these tests also need that default to give English.
  static std::string T(std::string_view key) { return copy::For("en").Text(key); }
};

// Goes through the phases, one row each, and twice for the two failures whose detail depends on a
// known version. "something-new" stands for a phase the card does not know and must come out the
// same as "idle".
TEST(UpdateCard, StatusRowByPhase) {
  const auto en = copy::For("en");
  const std::string avail = en.UpdateAvailable("2.1.0");
  struct Case {
    std::string phase, version;
    std::string title, detail;
    std::string button;  // label of the status button clicked, or ""
    // Looked at only when `button` is set, so its value in the "applying" and "unsupported" rows
    // has no effect.
    bool enabled;
    std::string sends;
    // Whether the auto-update and prerelease switches are on the card at all; only "unsupported"
    // and "recovery-failed" drop them.
    bool switches;
  };
  const std::vector<Case> cases = {
      {"ready", "2.1.0", en.Text(keys::UpdateReady), avail, en.Text(keys::UpdateRestart), true, "RestartToUpdate", true},
      {"staged", "2.1.0", en.Text(keys::UpdateStaged), avail, en.Text(keys::UpdateRestart), true, "RestartToUpdate", true},
      {"current", "", en.Text(keys::UpdateCurrent), "", en.Text(keys::UpdateCheck), true, "CheckForUpdates", true},
      {"applying", "2.1.0", en.Text(keys::UpdateApplying), en.Text(keys::UpdateApplyingDetail), "", true, "", true},
      {"checking", "", en.Text(keys::AboutUpdates), "", en.Text(keys::UpdateChecking), false, "", true},
      {"available", "2.1.0", avail, "", en.Text(keys::UpdateInstall), true, "InstallUpdate", true},
      {"no-release", "", en.Text(keys::UpdateNoRelease), "", en.Text(keys::UpdateCheck), true, "CheckForUpdates", true},
      {"unsupported", "", en.Text(keys::AboutUpdates), en.Text(keys::UpdateUnsupported), "", true, "", false},
      {"check-failed", "2.1.0", en.Text(keys::UpdateCheckFailed), avail, en.Text(keys::UpdateCheck), true,
       "CheckForUpdates", true},
      {"check-failed", "", en.Text(keys::UpdateCheckFailed), "", en.Text(keys::UpdateCheck), true, "CheckForUpdates",
       true},
      {"prepare-failed", "2.1.0", en.Text(keys::UpdatePrepareFailed), avail, en.Text(keys::Retry), true,
       "InstallUpdate", true},
      {"prepare-failed", "", en.Text(keys::UpdatePrepareFailed), "", en.Text(keys::Retry), true, "InstallUpdate", true},
      {"restart-failed", "2.1.0", en.Text(keys::UpdateRestartFailed), en.Text(keys::UpdateRestartFailedDetail),
       en.Text(keys::Retry), true, "RestartToUpdate", true},
      {"recovery-failed", "2.1.0", en.Text(keys::UpdateRecoveryRequired), en.Text(keys::UpdateRecoveryDetail),
       en.Text(keys::Quit), true, "Quit", false},
      {"idle", "", en.Text(keys::AboutUpdates), "", en.Text(keys::UpdateCheck), true, "CheckForUpdates", true},
      {"something-new", "", en.Text(keys::AboutUpdates), "", en.Text(keys::UpdateCheck), true, "CheckForUpdates",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + " " + c.version);
    // A fresh state and recorder for each row, so no call or view state carries over from the row
    // before.
    Harness h;
    h.state.Update.Phase = c.phase;
    h.state.Update.Version = c.version;
    h.ui.Step();
    EXPECT_NE(h.ui.Named(c.title), nullptr) << c.title;
    if (!c.detail.empty()) {
      EXPECT_NE(h.ui.Named(c.detail), nullptr) << c.detail;
    } else if (c.version == "2.1.0" || c.phase == "check-failed" || c.phase == "prepare-failed") {
      // With no detail expected, the "available" line must be absent. The "available" phase is the
      // exception: there that line is the title itself, so both lookups must give the same
      // element. For "check-failed" without a version the expected result is null.
      EXPECT_EQ(h.ui.Named(avail), c.phase == "available" ? h.ui.Named(c.title) : nullptr);
    }
    EXPECT_EQ(h.ui.Find("auto-update") != nullptr, c.switches);
    EXPECT_EQ(h.ui.Find("prerelease-updates") != nullptr, c.switches);
    if (!c.button.empty()) {
      const tk::ElementInfo& b = h.ui.Get(c.button);
      EXPECT_EQ(b.enabled, c.enabled);
      // The button is clicked even when it is disabled: "checking" has an empty `sends`, so its
      // click must leave the list of calls empty.
      h.ui.Click(c.button);
      const auto calls = h.actions.Take();
      EXPECT_EQ(calls, c.sends.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sends});
    }
  }
}

TEST(UpdateCard, SwitchesQueuedRestartStateNoticeAndDownloadProgress) {
  struct Case {
    std::string phase;
    bool queued;
    // `automatic` covers both the auto-update and the auto-install switch, `prerelease` its own.
    // They lock separately: "checking" and "downloading" lock only the prerelease switch, while
    // "applying", "ready" and "restart-failed" lock all three.
    bool automatic, prerelease;
  };
  const std::vector<Case> cases = {
      {"idle", false, true, true},         {"checking", false, true, false},   {"downloading", false, true, false},
      {"applying", false, false, false},   {"ready", false, false, false},     {"restart-failed", false, false, false},
      {"staged", true, true, false},       {"available", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Harness h;
    h.state.Update.Phase = c.phase;
    h.state.Update.Version = "2.1.0";
    h.state.Update.RestartQueued = c.queued;
    h.ui.Step();
    EXPECT_EQ(h.ui.Get("auto-update").enabled, c.automatic);
    EXPECT_EQ(h.ui.Get("auto-install-update").enabled, c.automatic);
    EXPECT_EQ(h.ui.Get("prerelease-updates").enabled, c.prerelease);
    // Cancel and restart exclude each other. "staged" with a queued restart shows cancel and no
    // restart button; "ready" without one shows restart and no cancel.
    EXPECT_EQ(h.ui.Find("cancel-restart") != nullptr, c.queued);
    EXPECT_EQ(h.ui.Find(Harness::T(keys::UpdateRestart)) != nullptr,
              (c.phase == "ready" || c.phase == "staged") && !c.queued);
  }
  Harness h;
  // Filled by position, so a new field in the middle of the struct would shift these values. The
  // last three flags are the queued restart, the reminder's visibility and the one that brings up
  // "update-state-failed".
  h.state.Update = {"staged", "2.1.0", "", 0, 0, {}, true, false, true};
  h.ui.Step();
  EXPECT_NE(h.ui.Named(Harness::T(keys::UpdateRestartQueued)), nullptr);
  EXPECT_NE(h.ui.Find("update-state-failed"), nullptr);
  h.ui.Click("cancel-restart");
  h.ui.Click("auto-install-update");
  // The recorder writes "_" for the function passed to UpdatePreferences, so the call alone does
  // not show what was changed; the check of the preference below does.
  EXPECT_EQ(h.actions.Take(), (std::vector<std::string>{"CancelUpdateRestart", "UpdatePreferences(_)"}));
  EXPECT_TRUE(h.state.Preferences.AutoInstallUpdates);

  h.state.Update = {"downloading", "2.1.0", "", 512, 2048, {}, false, false, false};
  h.ui.Step();
  // 512 of 2048 bytes gives 512 / 2048 = 0.25.
  EXPECT_EQ(h.ui.Get("update-bar").value, 0.25);
  EXPECT_NE(h.ui.Named(copy::For("en").Progress(512, 2048)), nullptr);
  h.state.Update.Total = 0;
  h.ui.Step();
  // A total of 0 gives no ratio: the bar is still there but has no value, and the progress line is
  // left out.
  EXPECT_FALSE(h.ui.Get("update-bar").value.has_value());
  EXPECT_EQ(h.ui.Named(copy::For("en").Progress(512, 0)), nullptr);
}

TEST(UpdateCard, ReleaseNotesLinkOnlyForAReleaseVersion) {
  EXPECT_EQ(ReleaseNotesAddress("2.1.0-beta.1"), "https://tovami.app/releases/v2.1.0-beta.1");
  // Each value breaks the form in one way: empty, only two numbers, a path, a query, a fragment, a
  // leading "v", a trailing space. The suffix "-beta.1" above is accepted.
  for (std::string bad : {"", "2.1", "2.1.0/../../x", "2.1.0?x=1", "2.1.0#a", "v2.1.0", "2.1.0 "}) {
    EXPECT_EQ(ReleaseNotesAddress(bad), "") << bad;
  }
  std::vector<std::string> opened;
  // The opener is set outside the Harness and holds a reference to the local `opened`, so it has
  // to be reset before this test ends.
  links::SetOpener([&](const std::string& a) { opened.push_back(a); });
  Harness h;
  h.state.Update.Phase = "available";
  h.state.Update.Version = "2.1.0";
  h.ui.Step();
  h.ui.Click("release-notes");
  EXPECT_EQ(opened, std::vector<std::string>{"https://tovami.app/releases/v2.1.0"});
  h.state.Update.Version = "2.1.0/../evil";
  h.ui.Step();
  // A version that yields no address removes the link from the card rather than leaving one that
  // opens nothing.
  EXPECT_EQ(h.ui.Find("release-notes"), nullptr);
  links::SetOpener({});
}

// The three failure phases show the line only with a version, since the text names it. "idle",
// "current" and "check-failed" stay hidden even with one.
TEST(UpdateNotice, ShownPhases) {
  struct Case {
    std::string phase, version;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"ready", "2.1.0", true},           {"staged", "2.1.0", true},          {"applying", "2.1.0", true},
      {"available", "2.1.0", true},       {"downloading", "2.1.0", true},     {"prepare-failed", "2.1.0", true},
      {"restart-failed", "2.1.0", true},  {"recovery-failed", "2.1.0", true}, {"prepare-failed", "", false},
      {"restart-failed", "", false},      {"recovery-failed", "", false},     {"idle", "2.1.0", false},
      {"current", "2.1.0", false},        {"check-failed", "2.1.0", false},   {"checking", "", false},
  };
  // One state serves all rows, so each row sets both the phase and the version.
  State state;
  RecordingActions actions;
  for (const Case& c : cases) {
    state.Update.Phase = c.phase;
    state.Update.Version = c.version;
    const auto [text, shown] = Notice(state, actions);
    EXPECT_EQ(shown, c.shown) << c.phase;
    // A hidden notice must also have an empty text, not just a false flag.
    EXPECT_EQ(text, c.shown ? copy::For("en").UpdateTo(c.version) : "") << c.phase;
  }
  // Working out the notice must not send an action by itself.
  EXPECT_TRUE(actions.calls.empty());
}

// The content needs both the visible flag and one of "available", "staged" or "ready". "ready"
// with the flag off and "downloading" with it on both draw nothing.
TEST(UpdateReminder, ContentOnlyWhileVisibleInTheOfferPhases) {
  const auto en = copy::For("en");
  struct Case {
    std::string phase;
    bool visible;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"available", true, en.UpdateAvailable("2.1.0")}, {"staged", true, en.UpdateDownloaded("2.1.0")},
      {"ready", true, en.UpdateReadyVersion("2.1.0")},  {"ready", false, ""},
      {"downloading", true, ""},                        {"idle", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    Harness h;
    h.reminder = true;
    h.state.Update = {c.phase, "2.1.0", "", 0, 0, {}, false, c.visible, false};
    h.ui.Step();
    // An empty `text` marks a row without content, and the dismiss button stands for the whole
    // content.
    EXPECT_EQ(h.ui.Find("dismiss-update") != nullptr, !c.text.empty());
    if (c.text.empty()) continue;
    EXPECT_NE(h.ui.Named(c.text), nullptr);
    h.ui.Click("dismiss-update");
    h.ui.Click("later-update");
    h.ui.Click("view-update");
    EXPECT_EQ(h.actions.Take(), (std::vector<std::string>{"DismissUpdateReminder", "LaterUpdate", "OpenUpdate"}));
  }
}

}  // namespace
}  // namespace tovami::ui::update
