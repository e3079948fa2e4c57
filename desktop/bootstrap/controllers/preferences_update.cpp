/*
 * Applies changes of preferences and passes each difference on to the service it concerns.
 * UpdatePreferences is the centre: it edits a copy, normalizes and saves it, then compares old
 * with new and calls the hooks for what changed. The key setters check for conflicts first, go
 * through it, and restart the hold key afterwards. Scene choice and onboarding use the same path,
 * while the remaining functions handle update reminders, model retries and permission requests
 * straight through their hooks.
 */
#include "desktop/bootstrap/controllers/preferences_update.h"

#include "core/application/clipboard_service.h"
#include "core/application/hold_keys.h"
#include "core/domain/scene.h"

namespace tovami::bootstrap {

using application::Preferences;

void UpdatePreferences(PreferenceHooks& h, const std::function<void(Preferences&)>& mutate) {
  if (h.updateApplying()) return;
  auto& state = *h.state;
  const Preferences previous = state.Preferences;
  Preferences next = previous;
  mutate(next);
  // Normalizing comes before the comparisons and the save, so an edit that normalizes back to the
  // old value triggers nothing.
  next = next.Normalize("windows").first;
  const bool clipboardChanged = !(previous.Clipboard == next.Clipboard);
  // After a failed save no service hook below runs, so the services keep matching the old
  // preferences. Just the clipboard and update settings show an error of their own here.
  if (!h.savePreferences(next)) {
    if (clipboardChanged) state.Clipboard.Error = "ClipboardPreferencesSaveFailed";
    if (previous.CheckUpdates != next.CheckUpdates || previous.AutoInstallUpdates != next.AutoInstallUpdates ||
        previous.AllowPrereleaseUpdates != next.AllowPrereleaseUpdates) {
      state.Update.StateError = true;
      h.markUpdateStateFailed();
    }
    return;
  }
  const Preferences& now = next;
  if (previous.UILanguage != now.UILanguage) h.updateLanguage();
  if (clipboardChanged) {
    state.Clipboard.Error.clear();
    // Gets the old settings, so that the hook can tell what changed.
    h.configureClipboard(previous.Clipboard);
  }
  // Used twice: the clipboard shortcut is registered anew when a hold key changes, and the
  // keyboard settings carry the hold key with them.
  const bool holdChanged = previous.HoldKey != now.HoldKey;
  if (h.hasClipboard() &&
      (holdChanged || previous.SecondHoldKey != now.SecondHoldKey || previous.TranslateKey != now.TranslateKey))
    h.registerClipboardShortcut();
  if (previous.LaunchAtLogin != now.LaunchAtLogin) h.setLaunchAtLogin(now.LaunchAtLogin);
  if (previous.Microphone != now.Microphone) {
    // The new microphone is selected before the monitor restarts, so the monitor reopens on it. A
    // monitor that is not running is left off.
    h.selectMicrophone(now.Microphone);
    if (h.monitorRunning()) {
      h.stopMonitor();
      h.startMonitor();
    }
  }
  if (previous.MicrophoneGain != now.MicrophoneGain) h.setGain(now.MicrophoneGain);
  if ((!(previous.Keyboard == now.Keyboard) || holdChanged) && h.hasInputMethod())
    if (auto e = h.applyKeyboard(now.Keyboard, now.HoldKey)) h.record("keyboard_settings", e);
  // Neural ranking concerns both the keyboard ranking and the polish start, so either of them
  // reacts to it.
  const bool rankingChanged = previous.Keyboard.NeuralRanking != now.Keyboard.NeuralRanking;
  if (rankingChanged || previous.Keyboard.ContextCursor != now.Keyboard.ContextCursor ||
      previous.Keyboard.ContextScreen != now.Keyboard.ContextScreen)
    h.configureKeyboardRanking();
  if (previous.Polish != now.Polish || previous.PolishEngine != now.PolishEngine || rankingChanged)
    h.startPolish(false);
  if (previous.CloudModel != now.CloudModel) h.setCloudModel(now.CloudModel);
  if (previous.CloudReasoning != now.CloudReasoning) h.setCloudReasoning(now.CloudReasoning);
  // Only switching history off clears it; switching it on has nothing to remove.
  if (previous.ContextHistory && !now.ContextHistory) h.clearHistory();
  // A reminder on show belongs to the channel being left, so it is taken down before the scheduler
  // hears of the new one.
  if (previous.AllowPrereleaseUpdates != now.AllowPrereleaseUpdates) {
    h.closeUpdateReminder();
    h.removeUpdateNotification();
    h.setPrereleases(now.AllowPrereleaseUpdates);
  }
  // Called after each successful save, changed or not.
  if (h.hasUpdateScheduler()) h.schedulerPreferences(now.CheckUpdates, now.AutoInstallUpdates);
  if (previous.Selection.Enabled != now.Selection.Enabled)
    h.syncSelectionWatch(previous.Selection.Enabled, now.Selection.Enabled);
  // Reacts only to the switch from off to on, and after the scheduler has its new settings.
  if (!previous.CheckUpdates && now.CheckUpdates && h.hasUpdateScheduler() && h.checkDue()) h.startCheck(false);
}

namespace {

// An empty key and "off" both mean that no key is chosen.
bool IsSet(const std::string& key) { return !key.empty() && key != "off"; }
bool Canonical(const std::string& key) { return application::ParseHoldShortcut("windows", key).ok; }

}  // namespace

bool ClipboardKeyConflicts(const Preferences& prefs, const std::string& key) {
  const auto shortcut = application::ClipboardShortcutKey("windows", prefs.Clipboard.Shortcut);
  // A shortcut that is not usable conflicts with nothing.
  return shortcut.usable && IsSet(key) && shortcut.text == key;
}

bool SetHoldKey(PreferenceHooks& h, const Preferences& current, const std::string& key) {
  if (!Canonical(key)) return false;
  // IsSet comes first because two keys that are both unset would compare equal without being in
  // conflict.
  if (IsSet(key) && (key == current.TranslateKey || key == current.SecondHoldKey || ClipboardKeyConflicts(current, key)))
    return false;
  // Comes after the checks, so a refused key does not interrupt a dictation.
  h.cancelDictation();
  UpdatePreferences(h, [&](Preferences& p) {
    // The copy is checked again: another change may have taken the key meanwhile.
    if ((IsSet(p.TranslateKey) && key == p.TranslateKey) || (IsSet(p.SecondHoldKey) && key == p.SecondHoldKey)) return;
    p.HoldKey = key;
  });
  // Restarted after the update, so that it starts from the saved key.
  h.startHoldKey();
  return true;
}

bool SetSecondHoldKey(PreferenceHooks& h, const Preferences& current, const std::string& key) {
  // "off" skips the checks, so several keys may be off at once.
  if (key != "off" && (!Canonical(key) || key == current.HoldKey || key == current.TranslateKey ||
                       ClipboardKeyConflicts(current, key)))
    return false;
  h.cancelDictation();
  UpdatePreferences(h, [&](Preferences& p) { p.ChooseSecondHoldKey("windows", key); });
  h.startHoldKey();
  return true;
}

bool SetTranslateKey(PreferenceHooks& h, const Preferences& current, const std::string& key) {
  if (key != "off" && (!Canonical(key) || key == current.HoldKey || key == current.SecondHoldKey ||
                       ClipboardKeyConflicts(current, key)))
    return false;
  h.cancelDictation();
  UpdatePreferences(h, [&](Preferences& p) {
    if (IsSet(key) && (key == p.HoldKey || key == p.SecondHoldKey)) return;
    // Keeps the last real key before it is overwritten. Choosing "off" a second time leaves that
    // memory alone, as the current key is no longer set.
    if (key == "off" && IsSet(p.TranslateKey)) p.PreviousTranslateKey = p.TranslateKey;
    p.TranslateKey = key;
  });
  h.startHoldKey();
  return true;
}

void RecordShortcut(PreferenceHooks& h, const std::string& owner) {
  auto& hold = h.state->Hold;
  // Asking again for the same owner keeps the recording and what it has caught so far.
  if (owner == hold.Recording) return;
  h.cancelDictation();
  hold.Recording = owner;
  hold.RecordedKey.clear();
  hold.RecordInvalid = false;
  hold.RecordCancelled = false;
  // The hold key and the clipboard shortcut are set up again after Recording has changed, so both
  // start with the new owner in place.
  h.startHoldKey();
  if (h.hasClipboard()) h.registerClipboardShortcut();
  h.invalidate();
}

void ChooseScene(PreferenceHooks& h, const std::string& scene) {
  const std::string key = domain::SceneKey(h.state->SceneTarget.Hints);
  // Without a key for the target there is nothing to file the choice under.
  if (key.empty()) return;
  UpdatePreferences(h, [&](Preferences& p) {
    domain::SceneOverrides next = p.SceneOverrides;
    // An empty scene removes the override for this target; any other replaces it. Overrides for
    // other targets are kept.
    if (scene.empty()) {
      next.erase(key);
    } else {
      next.insert_or_assign(key, domain::Scene(scene));
    }
    p.SceneOverrides = std::move(next);
  });
}

std::string UpdateReminderKey(const Preferences& prefs, const ui::runtime::Update& update) {
  const std::string channel = prefs.AllowPrereleaseUpdates ? "beta" : "stable";
  // "staged" and "ready" share one name, so moving between them makes no new reminder. Version
  // 2.1.0 staged on the prerelease channel gives "tovami.update.beta.2.1.0.ready".
  const std::string phase = update.Phase == "staged" || update.Phase == "ready" ? "ready" : "available";
  return "tovami.update." + channel + "." + update.Version + "." + phase;
}

void OpenUpdate(PreferenceHooks& h) {
  auto& state = *h.state;
  h.closeUpdateReminder();
  h.removeUpdateNotification();
  if (h.hasUpdatePolicy() && !state.Update.Version.empty()) h.saveReminder(UpdateReminderKey(state.Preferences, state.Update));
  state.Focus.Section = "about";
  // Changes even when the section already is "about", so a repeated request can be told from the
  // last one.
  ++state.Focus.Seq;
  h.openSettings();
}

void CompleteOnboarding(PreferenceHooks& h) {
  const std::string version = h.version;
  // Both marks go into one save, so a new user is not shown the news of the version just
  // installed.
  UpdatePreferences(h, [&](Preferences& p) {
    p.OnboardingCompleted = true;
    p.WhatsNewSeen = version;
  });
  h.closeOnboarding();
  h.openSettings();
  h.showTrayHint();
}

void RetryModel(PreferenceHooks& h) {
  auto& model = h.state->Model;
  if (h.updateGate() || model.State == "provisioning" || model.State == "loading") return;
  // Set before the activation starts, so a second retry meets "provisioning" above and returns.
  model.State = "provisioning";
  h.activateModel(h.state->Preferences.ModelOverride);
}

void RequestMicrophone(PermissionRequestHooks& h) { h.requestMicrophone(); }

void OpenMicrophoneSettings(PermissionRequestHooks& h) {
  // The system settings are the fallback for when openGuide reports that it showed no guide.
  if (!h.openGuide("microphone")) h.openMicrophoneSettings();
}

void RequestAccessibility(PermissionRequestHooks& h) {
  if (!h.openGuide("accessibility")) h.requestAccessibility();
}

void OpenAccessibilitySettings(PermissionRequestHooks& h) {
  if (!h.openGuide("accessibility")) h.openAccessibilitySettings();
}

void RequestScreenRecording(PermissionRequestHooks& h) {
  h.requestScreenRecording();
  // The permission is read after the request, so a grant given at once needs no guide. Without an
  // app bundle no guide is shown either.
  if (h.screenRecording() != "granted" && !h.appBundle().empty()) h.showGuide("screen-recording", "");
}

void RequestInputMonitoring(PermissionRequestHooks& h) {
  if (!h.openGuide("input-monitoring")) h.requestInputMonitoring();
  // Runs on both paths, so the state shown is read again whether the guide or the request was
  // used.
  h.refreshPermissions();
}

}  // namespace tovami::bootstrap
