/*
 * Drives the settings update, the dictation-key setters, the window actions and the permission
 * requests against fake hooks that write down each call as text, so a test can compare both what
 * ran and in which order. The fake save replaces the in-memory record just as a successful save
 * must, so later updates in a test compare against the result of earlier ones. Tests that reuse
 * one fake clear the call list between steps, and some edit the record directly to set up a change
 * without triggering a call. State carries over inside a test, which makes the order of its steps
 * part of what it checks.
 */
#include "desktop/bootstrap/controllers/preferences_update.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/application/clipboard_service.h"
#include "core/domain/scene.h"

namespace tovami::bootstrap {
namespace {

using application::Preferences;

// Every hook notes its call; the save keeps the record like the real one or refuses.
struct Recorder {
  // The hooks below point at this member and capture `this`, so a Recorder has to stay where it
  // was built; a copy would still write into the first one.
  ui::runtime::State state;
  std::vector<std::string> calls;
  bool saveFails = false;
  // Only answers `monitorRunning`. The stop and start hooks note their call and leave this flag as
  // it is.
  bool monitor = false;
  bool due = false;
  support::Err keyboardFailure;
  // Counts attempts, refused ones included, because it goes up before `saveFails` is looked at.
  int saves = 0;
  PreferenceHooks hooks;

  // Starts from the Windows defaults, so a case in the tests below has to differ from those
  // defaults to count as a change.
  Recorder() {
    state.Preferences = application::DefaultPreferences("windows");
    auto& h = hooks;
    // Builds a hook without arguments that adds its own name to `calls`. The name is captured by
    // value because the hook runs long after this constructor has returned.
    auto note = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    h.state = &state;
    // On refusal the record in `state` stays untouched, which lets a test tell a failed save from
    // one that was written.
    h.savePreferences = [this](const Preferences& p) {
      ++saves;
      if (saveFails) return false;
      state.Preferences = p;
      return true;
    };
    h.updateLanguage = note("updateLanguage");
    h.hasClipboard = [] { return true; };
    // Notes the state before the change: switching the clipboard on gives
    // "configureClipboard(off)".
    h.configureClipboard = [this](const application::ClipboardPreferences& prev) {
      calls.push_back(std::string("configureClipboard(") + (prev.Enabled ? "on" : "off") + ")");
    };
    h.registerClipboardShortcut = note("registerClipboardShortcut");
    h.setLaunchAtLogin = [this](bool on) { calls.push_back(on ? "setLaunchAtLogin(on)" : "setLaunchAtLogin(off)"); };
    h.selectMicrophone = [this](const std::string& m) { calls.push_back("selectMicrophone(" + m + ")"); };
    h.monitorRunning = [this] { return monitor; };
    h.stopMonitor = note("stopMonitor");
    h.startMonitor = note("startMonitor");
    h.setGain = [this](int g) { calls.push_back("setGain(" + std::to_string(g) + ")"); };
    h.hasInputMethod = [] { return true; };
    // Notes the key and then returns `keyboardFailure`, which is empty unless a test sets it, so
    // by default the keyboard step succeeds.
    h.applyKeyboard = [this](const application::KeyboardPreferences&, const application::HoldKey& key) {
      calls.push_back("applyKeyboard(" + key + ")");
      return keyboardFailure;
    };
    h.record = [this](const std::string& name, const support::Err& e) {
      calls.push_back("record(" + name + ": " + support::MessageOf(e) + ")");
    };
    h.configureKeyboardRanking = note("configureKeyboardRanking");
    h.startPolish = [this](bool download) { calls.push_back(download ? "startPolish(download)" : "startPolish"); };
    h.setCloudModel = [this](const std::string& m) { calls.push_back("setCloudModel(" + m + ")"); };
    h.setCloudReasoning = [this](bool on) { calls.push_back(on ? "setCloudReasoning(on)" : "setCloudReasoning(off)"); };
    h.clearHistory = note("clearHistory");
    h.closeUpdateReminder = note("closeUpdateReminder");
    h.removeUpdateNotification = note("removeUpdateNotification");
    h.setPrereleases = [this](bool on) { calls.push_back(on ? "setPrereleases(on)" : "setPrereleases(off)"); };
    h.hasUpdateScheduler = [] { return true; };
    h.schedulerPreferences = [this](bool check, bool install) {
      calls.push_back(std::string("schedulerPreferences(") + (check ? "check" : "-") + "," + (install ? "install" : "-") + ")");
    };
    h.syncSelectionWatch = [this](bool a, bool b) {
      calls.push_back(std::string("syncSelectionWatch(") + (a ? "on" : "off") + "," + (b ? "on" : "off") + ")");
    };
    h.checkDue = [this] { return due; };
    h.startCheck = [this](bool manual) { calls.push_back(manual ? "startCheck(manual)" : "startCheck"); };
    h.markUpdateStateFailed = note("markUpdateStateFailed");
    h.cancelDictation = note("cancelDictation");
    h.startHoldKey = note("startHoldKey");
    h.invalidate = note("invalidate");
    h.hasUpdatePolicy = [] { return true; };
    h.saveReminder = [this](const std::string& key) { calls.push_back("saveReminder(" + key + ")"); };
    h.openSettings = note("openSettings");
    h.closeOnboarding = note("closeOnboarding");
    h.showTrayHint = note("showTrayHint");
    h.activateModel = [this](const std::string& b) { calls.push_back("activateModel(" + b + ")"); };
    h.version = "1.4.0";
  }
};

// The scheduler call that follows a saved update even if nothing changed: with the default
// settings checks are on and automatic install is off. Cases that alter either of the two need a
// different text.
const char* const kHandOver = "schedulerPreferences(check,-)";

TEST(UpdatePreferences, ReappliesWhatChangedInOrder) {
  // Each case names one change and the full list of calls it must cause. The hold key reaches two
  // steps, since the clipboard shortcut is registered again before the keyboard gets the new key.
  // The selection watch is the one step in this table that comes after the scheduler call.
  struct Case {
    const char* name;
    std::function<void(Preferences&)> mutate;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", [](Preferences&) {}, {kHandOver}},
      {"language", [](Preferences& p) { p.UILanguage = "zh-CN"; }, {"updateLanguage", kHandOver}},
      {"clipboard", [](Preferences& p) { p.Clipboard.Enabled = true; }, {"configureClipboard(off)", kHandOver}},
      {"hold key",
       [](Preferences& p) { p.HoldKey = "f8"; },
       {"registerClipboardShortcut", "applyKeyboard(f8)", kHandOver}},
      {"login", [](Preferences& p) { p.LaunchAtLogin = true; }, {"setLaunchAtLogin(on)", kHandOver}},
      {"microphone", [](Preferences& p) { p.Microphone = "usb"; }, {"selectMicrophone(usb)", kHandOver}},
      {"gain", [](Preferences& p) { p.MicrophoneGain = 6; }, {"setGain(6)", kHandOver}},
      {"keyboard look", [](Preferences& p) { p.Keyboard.EmojiSuggestions = false; }, {"applyKeyboard(" + application::DefaultHoldKey("windows") + ")", kHandOver}},
      {"neural ranking",
       [](Preferences& p) { p.Keyboard.NeuralRanking = true; },
       {"applyKeyboard(" + application::DefaultHoldKey("windows") + ")", "configureKeyboardRanking", "startPolish", kHandOver}},
      {"polish", [](Preferences& p) { p.Polish = true; }, {"startPolish", kHandOver}},
      {"engine", [](Preferences& p) { p.PolishEngine = "cloud"; }, {"startPolish", kHandOver}},
      {"cloud model", [](Preferences& p) { p.CloudModel = "m1"; }, {"setCloudModel(m1)", kHandOver}},
      {"reasoning", [](Preferences& p) { p.CloudReasoning = true; }, {"setCloudReasoning(on)", kHandOver}},
      {"history off", [](Preferences& p) { p.ContextHistory = false; }, {"clearHistory", kHandOver}},
      {"prereleases",
       [](Preferences& p) { p.AllowPrereleaseUpdates = true; },
       {"closeUpdateReminder", "removeUpdateNotification", "setPrereleases(on)", kHandOver}},
      {"selection",
       [](Preferences& p) { p.Selection.Enabled = !p.Selection.Enabled; },
       {kHandOver, std::string("syncSelectionWatch(") + (application::DefaultSelectionPreferences().Enabled ? "on,off)" : "off,on)")}},
      {"all in order",
       [](Preferences& p) {
         p.UILanguage = "zh-CN";
         p.Clipboard.Enabled = true;
         p.HoldKey = "f8";
         p.LaunchAtLogin = true;
         p.Microphone = "usb";
         p.MicrophoneGain = 6;
         // This one switch accounts for both `configureKeyboardRanking` and `startPolish` in the
         // expected list. Together with the new hold key it still gives a single keyboard call,
         // "applyKeyboard(f8)", not one per changed setting.
         p.Keyboard.NeuralRanking = true;
         p.CloudModel = "m1";
         p.CloudReasoning = true;
         p.ContextHistory = false;
         p.AllowPrereleaseUpdates = true;
         // Turns the scheduler text into "schedulerPreferences(check,install)", so the shared
         // constant does not fit this case.
         p.AutoInstallUpdates = true;
       },
       {"updateLanguage", "configureClipboard(off)", "registerClipboardShortcut", "setLaunchAtLogin(on)",
        "selectMicrophone(usb)", "setGain(6)", "applyKeyboard(f8)", "configureKeyboardRanking", "startPolish",
        "setCloudModel(m1)", "setCloudReasoning(on)", "clearHistory", "closeUpdateReminder",
        "removeUpdateNotification", "setPrereleases(on)", "schedulerPreferences(check,install)"}},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case keeps the comparison against the defaults; with a shared one, a
    // setting changed by an earlier case would no longer count as changed.
    Recorder r;
    UpdatePreferences(r.hooks, c.mutate);
    // Comparing whole lists catches a missing step, an extra step and a wrong order alike.
    EXPECT_EQ(r.calls, c.want) << c.name;
    // One save is expected even for the case that changes nothing.
    EXPECT_EQ(r.saves, 1) << c.name;
  }
}

TEST(UpdatePreferences, FollowsTheMonitorHistoryAndDueCheck) {
  Recorder r;
  // With the monitor running, a new microphone must be selected before the monitor is stopped and
  // started again, so that it restarts on the new device.
  r.monitor = true;
  UpdatePreferences(r.hooks, [](Preferences& p) { p.Microphone = "usb"; });
  EXPECT_EQ(r.calls, (std::vector<std::string>{"selectMicrophone(usb)", "stopMonitor", "startMonitor", kHandOver}));

  // History turned on clears nothing; CheckUpdates on starts a check only when one is due.
  r.state.Preferences.ContextHistory = false;
  // Written straight into the record, past `UpdatePreferences`, so that the next update sees both
  // switches go from off to on.
  r.state.Preferences.CheckUpdates = false;
  r.calls.clear();
  UpdatePreferences(r.hooks, [](Preferences& p) {
    p.ContextHistory = true;
    p.CheckUpdates = true;
  });
  // `due` is still false here, so switching checks on only informs the scheduler.
  EXPECT_EQ(r.calls, (std::vector<std::string>{kHandOver}));
  r.state.Preferences.CheckUpdates = false;
  // Same change as before, now with a check due: it starts after the scheduler call and as a
  // non-manual one.
  r.due = true;
  r.calls.clear();
  UpdatePreferences(r.hooks, [](Preferences& p) { p.CheckUpdates = true; });
  EXPECT_EQ(r.calls, (std::vector<std::string>{kHandOver, "startCheck"}));
  r.calls.clear();
  // `due` is still true, yet switching checks off must not start one.
  UpdatePreferences(r.hooks, [](Preferences& p) { p.CheckUpdates = false; });
  EXPECT_EQ(r.calls, (std::vector<std::string>{"schedulerPreferences(-,-)"}));

  r.keyboardFailure = support::NewError("input method unreachable");
  r.calls.clear();
  UpdatePreferences(r.hooks, [](Preferences& p) { p.Keyboard.TypoCorrection = true; });
  // Index 0 is the `applyKeyboard` call itself; its error is recorded straight after it, under the
  // name "keyboard_settings".
  EXPECT_EQ(r.calls[1], "record(keyboard_settings: input method unreachable)");
}

TEST(UpdatePreferences, NormalizesSkipsAndReportsFailedSaves) {
  Recorder r;
  UpdatePreferences(r.hooks, [](Preferences& p) { p.MicrophoneGain = 7; });  // not a gain step
  EXPECT_TRUE(application::KnownGain(r.state.Preferences.MicrophoneGain));

  r.hooks.updateApplying = [] { return true; };
  // The gain update above already counted one save, so the counter is reset before the skip is
  // checked.
  r.saves = 0;
  UpdatePreferences(r.hooks, [](Preferences& p) { p.Polish = true; });
  EXPECT_EQ(r.saves, 0);
  // Without this the failing save below would never be reached, because the update would be
  // skipped first.
  r.hooks.updateApplying = [] { return false; };

  r.saveFails = true;
  r.calls.clear();
  // A copy, not a reference: it has to keep the old values for the comparison after the refused
  // save.
  const auto before = r.state.Preferences;
  // Clipboard and update settings are changed together because each has its own failure report.
  UpdatePreferences(r.hooks, [](Preferences& p) {
    p.Clipboard.Enabled = true;
    p.AutoInstallUpdates = true;
  });
  EXPECT_EQ(r.state.Preferences, before);
  EXPECT_EQ(r.state.Clipboard.Error, "ClipboardPreferencesSaveFailed");
  EXPECT_TRUE(r.state.Update.StateError);
  // None of the re-apply steps may run after a refused save, not even the scheduler call; the
  // update failure mark is all that is left.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"markUpdateStateFailed"}));

  // Needs its own recorder, since the flags of the first are already raised. Polish belongs to
  // neither clipboard nor updates, so its failed save leaves both flags down and calls nothing.
  Recorder quiet;
  quiet.saveFails = true;
  UpdatePreferences(quiet.hooks, [](Preferences& p) { p.Polish = true; });
  EXPECT_EQ(quiet.state.Clipboard.Error, "");
  EXPECT_FALSE(quiet.state.Update.StateError);
  EXPECT_TRUE(quiet.calls.empty());
}

TEST(DictationKeys, RefusalsAndTheMutatorsRecheck) {
  Recorder r;
  // A reference to the live record, so the checks at the end of the test read what the setters
  // saved.
  auto& p = r.state.Preferences;
  p.HoldKey = "f8";
  p.SecondHoldKey = "f9";
  p.TranslateKey = "f10";
  const std::string clip = application::ClipboardShortcutKey("windows", p.Clipboard.Shortcut).text;
  ASSERT_FALSE(clip.empty());
  // The rows build on each other. Hold, second and translate start as f8, f9 and f10; once the
  // hold key takes f7, that key is refused for the second, and once the second takes f6, it is
  // refused for the translate key. Reordering rows changes which keys are free.
  struct Case {
    int setter;  // 0 hold, 1 second, 2 translate
    std::string key;
    bool taken;
  } cases[] = {
      {0, "f10", false}, {0, "f9", false}, {0, clip, false}, {0, "F8 ", false}, {0, "f7", true},
      {1, "f7", false},  {1, "f10", false}, {1, clip, false}, {1, "off", true}, {1, "f6", true},
      {2, "f7", false},  {2, "f6", false},  {2, clip, false}, {2, "off", true}, {2, "f5", true},
  };
  for (const auto& c : cases) {
    // Matches the live record at this point, so these refusals come from the setter's comparison
    // with the snapshot.
    const auto current = r.state.Preferences;
    r.calls.clear();
    bool taken = c.setter == 0   ? SetHoldKey(r.hooks, current, c.key)
                 : c.setter == 1 ? SetSecondHoldKey(r.hooks, current, c.key)
                                 : SetTranslateKey(r.hooks, current, c.key);
    EXPECT_EQ(taken, c.taken) << c.setter << " " << c.key;
    // A refused key must not even cancel a running dictation.
    if (!taken) {
      EXPECT_TRUE(r.calls.empty()) << c.key;
    } else {
      // An accepted key brackets the update: dictation is cancelled before anything else and the
      // hold key is started last. The calls in between are not checked here.
      EXPECT_EQ(r.calls.front(), "cancelDictation");
      EXPECT_EQ(r.calls.back(), "startHoldKey");
    }
  }
  EXPECT_EQ(p.HoldKey, "f7");
  EXPECT_EQ(p.SecondHoldKey, "f6");
  EXPECT_EQ(p.TranslateKey, "f5");
  EXPECT_EQ(p.PreviousTranslateKey, "f10");  // kept when the translate key went off

  // The snapshot copy allowed the key, but the current record has it as the translate key.
  auto stale = p;
  stale.TranslateKey = "f4";
  // The snapshot has f4 as translate key, so f5 looks free and the setter returns true. The live
  // record already uses f5 for translation, so the check inside the mutation leaves the hold key
  // at f7. True therefore means the snapshot allowed the key, not that it was stored.
  EXPECT_TRUE(SetHoldKey(r.hooks, stale, "f5"));
  EXPECT_EQ(p.HoldKey, "f7");
}

TEST(WindowActions, RecordShortcutSceneUpdateOnboardingAndRetry) {
  Recorder r;
  RecordShortcut(r.hooks, "hold");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"cancelDictation", "startHoldKey", "registerClipboardShortcut", "invalidate"}));
  EXPECT_EQ(r.state.Hold.Recording, "hold");
  r.calls.clear();
  RecordShortcut(r.hooks, "hold");  // already recording: nothing, no dictation cancelled
  EXPECT_TRUE(r.calls.empty());

  r.state.SceneTarget.Hints = {"notes.exe", domain::FieldKind(""), ""};
  const std::string key = domain::SceneKey(r.state.SceneTarget.Hints);
  // An empty key would make the override checks below meaningless.
  ASSERT_FALSE(key.empty());
  ChooseScene(r.hooks, "email");
  EXPECT_EQ(r.state.Preferences.SceneOverrides.at(key), domain::Scene::kEmail);
  // An empty scene removes the entry for this target instead of storing an empty one.
  ChooseScene(r.hooks, "");
  EXPECT_EQ(r.state.Preferences.SceneOverrides.count(key), 0u);

  r.calls.clear();
  OpenUpdate(r.hooks);  // no version: only the About section
  EXPECT_EQ(r.calls, (std::vector<std::string>{"closeUpdateReminder", "removeUpdateNotification", "openSettings"}));
  EXPECT_EQ(r.state.Focus.Section, "about");
  EXPECT_EQ(r.state.Focus.Seq, 1);
  r.state.Update.Version = "1.5.0";
  // "staged" and "ready" both end in "ready", while "available" keeps its own name. The prerelease
  // switch picks the channel: "ready" with it on and version 1.5.0 gives
  // "tovami.update.beta.1.5.0.ready".
  for (auto [phase, pre, want] : {std::tuple{"staged", false, "tovami.update.stable.1.5.0.ready"},
                                  std::tuple{"ready", true, "tovami.update.beta.1.5.0.ready"},
                                  std::tuple{"available", false, "tovami.update.stable.1.5.0.available"}}) {
    r.state.Update.Phase = phase;
    r.state.Preferences.AllowPrereleaseUpdates = pre;
    r.calls.clear();
    OpenUpdate(r.hooks);
    // The reminder is saved after the two calls that close the old notices, in the place where
    // `openSettings` stood when there was no version.
    EXPECT_EQ(r.calls[2], std::string("saveReminder(") + want + ")");
  }

  r.calls.clear();
  CompleteOnboarding(r.hooks);
  EXPECT_TRUE(r.state.Preferences.OnboardingCompleted);
  EXPECT_EQ(r.state.Preferences.WhatsNewSeen, "1.4.0");
  // Completing onboarding also saves settings, which brings its own calls, so only the last three
  // are compared.
  EXPECT_EQ(std::vector<std::string>(r.calls.end() - 3, r.calls.end()),
            (std::vector<std::string>{"closeOnboarding", "openSettings", "showTrayHint"}));

  r.calls.clear();
  r.state.Model.State = "failed";
  r.state.Preferences.ModelOverride = "small";
  // Only the "failed" state lets a retry through. The first call leaves that state, so the second
  // does nothing, and "loading" is ignored too: three calls, one activation, with the override
  // "small".
  RetryModel(r.hooks);
  RetryModel(r.hooks);  // provisioning now: ignored
  r.state.Model.State = "loading";
  RetryModel(r.hooks);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"activateModel(small)"}));
}

TEST(WindowActions, PermissionRequestsFallBackWhenNoGuideOpens) {
  std::vector<std::string> calls;
  bool guides = false;
  PermissionRequestHooks h;
  // Captures `guides` by reference, so changing the variable later in the test changes the answer
  // without replacing the hook.
  h.openGuide = [&](const std::string& pane) {
    calls.push_back("guide " + pane);
    return guides;
  };
  h.showGuide = [&](const std::string& pane, const std::string&) {
    calls.push_back("show " + pane);
    return true;
  };
  h.openMicrophoneSettings = [&] { calls.push_back("mic settings"); };
  h.requestAccessibility = [&] { calls.push_back("ask accessibility"); };
  h.requestScreenRecording = [&] { calls.push_back("ask screen"); };
  // The default hook answers "granted", so the missing permission has to be set explicitly.
  h.screenRecording = [] { return std::string("denied"); };
  h.requestInputMonitoring = [&] { calls.push_back("ask input"); };
  h.refreshPermissions = [&] { calls.push_back("refresh"); };
  OpenMicrophoneSettings(h);
  RequestAccessibility(h);
  RequestScreenRecording(h);  // no application bundle here: no guide
  RequestInputMonitoring(h);
  guides = true;
  // With the guide open the platform request is left out, but the permissions are refreshed either
  // way.
  RequestInputMonitoring(h);
  EXPECT_EQ(calls, (std::vector<std::string>{"guide microphone", "mic settings", "guide accessibility",
                                             "ask accessibility", "ask screen", "guide input-monitoring", "ask input",
                                             "refresh", "guide input-monitoring", "refresh"}));
  h.appBundle = [] { return std::string("/opt/tovami"); };
  calls.clear();
  // Screen recording runs the other way round from the rest: the platform is asked first, and the
  // guide is shown afterwards once there is a bundle to hand it.
  RequestScreenRecording(h);
  EXPECT_EQ(calls, (std::vector<std::string>{"ask screen", "show screen-recording"}));
}

}  // namespace
}  // namespace tovami::bootstrap
