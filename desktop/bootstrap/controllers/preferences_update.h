// The one road by which a settings change is applied (save, then re-apply what changed, in a
// fixed order), and the window actions built on it: the three dictation keys, shortcut
// recording, scenes, the update page, onboarding and the model retry. UI thread only.
#pragma once

#include <functional>
#include <string>

#include "core/application/preferences.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::bootstrap {

// What the App re-applies after a saved change. A missing service is an empty function or a
// false `has…`.
struct PreferenceHooks {
  ui::runtime::State* state = nullptr;
  // The update policy exists and is applying an update.
  std::function<bool()> updateApplying = [] { return false; };
  // The update gate of the gated operations.
  std::function<bool()> updateGate = [] { return false; };
  // `savePreferences`: file, snapshot, State; false when the file was not written.
  std::function<bool(const application::Preferences&)> savePreferences;

  std::function<void()> updateLanguage = [] {};
  std::function<bool()> hasClipboard = [] { return false; };
  std::function<void(const application::ClipboardPreferences& previous)> configureClipboard = [](const auto&) {};
  std::function<void()> registerClipboardShortcut = [] {};
  std::function<void(bool)> setLaunchAtLogin = [](bool) {};
  std::function<void(const std::string&)> selectMicrophone = [](const std::string&) {};
  std::function<bool()> monitorRunning = [] { return false; };
  std::function<void()> stopMonitor = [] {};
  std::function<void()> startMonitor = [] {};
  std::function<void(int)> setGain = [](int) {};
  std::function<bool()> hasInputMethod = [] { return false; };
  std::function<support::Err(const application::KeyboardPreferences&, const application::HoldKey&)> applyKeyboard =
      [](const auto&, const auto&) { return support::Err(); };
  std::function<void(const std::string&, const support::Err&)> record = [](const auto&, const auto&) {};
  std::function<void()> configureKeyboardRanking = [] {};
  std::function<void(bool download)> startPolish = [](bool) {};
  std::function<void(const std::string&)> setCloudModel = [](const std::string&) {};
  std::function<void(bool)> setCloudReasoning = [](bool) {};
  std::function<void()> clearHistory = [] {};
  std::function<void()> closeUpdateReminder = [] {};
  std::function<void()> removeUpdateNotification = [] {};
  std::function<void(bool)> setPrereleases = [](bool) {};
  std::function<bool()> hasUpdateScheduler = [] { return false; };
  std::function<void(bool check, bool autoInstall)> schedulerPreferences = [](bool, bool) {};
  std::function<void(bool previous, bool now)> syncSelectionWatch = [](bool, bool) {};
  std::function<bool()> checkDue = [] { return false; };
  std::function<void(bool manual)> startCheck = [](bool) {};
  std::function<void()> markUpdateStateFailed = [] {};

  // For the window actions.
  std::function<void()> cancelDictation = [] {};
  std::function<void()> startHoldKey = [] {};
  std::function<void()> invalidate = [] {};
  std::function<bool()> hasUpdatePolicy = [] { return false; };
  std::function<void(const std::string& key)> saveReminder = [](const std::string&) {};
  std::function<void()> openSettings = [] {};
  std::function<void()> closeOnboarding = [] {};
  std::function<void()> showTrayHint = [] {};
  std::string version;
  // Runs `activateModel` (override, downloading allowed) as a resource job.
  std::function<void(const std::string& bundle)> activateModel = [](const std::string&) {};
};

// `UpdatePreferences`: skipped while an update applies; Normalize for "windows", save, then
// the re-apply steps in order, or the failure flags after a failed save.
void UpdatePreferences(PreferenceHooks& hooks, const std::function<void(application::Preferences&)>& mutate);

// Whether a dictation key collides with the clipboard shortcut.
bool ClipboardKeyConflicts(const application::Preferences& prefs, const std::string& key);

// The dictation-key setters; `current` is the snapshot copy they compare against. A refused
// key changes nothing; true when the key was taken up.
bool SetHoldKey(PreferenceHooks& hooks, const application::Preferences& current, const std::string& key);
bool SetSecondHoldKey(PreferenceHooks& hooks, const application::Preferences& current, const std::string& key);
bool SetTranslateKey(PreferenceHooks& hooks, const application::Preferences& current, const std::string& key);

void RecordShortcut(PreferenceHooks& hooks, const std::string& owner);
void ChooseScene(PreferenceHooks& hooks, const std::string& scene);
// "tovami.update.{beta|stable}.{version}.{ready|available}".
std::string UpdateReminderKey(const application::Preferences& prefs, const ui::runtime::Update& update);
void OpenUpdate(PreferenceHooks& hooks);
void CompleteOnboarding(PreferenceHooks& hooks);
void RetryModel(PreferenceHooks& hooks);

// The permission requests: a guide when one opens, else the platform's own request or pane.
struct PermissionRequestHooks {
  std::function<bool(const std::string& pane)> openGuide = [](const std::string&) { return false; };
  std::function<bool(const std::string& pane, const std::string& dragData)> showGuide =
      [](const std::string&, const std::string&) { return false; };
  std::function<void()> requestMicrophone = [] {};
  std::function<void()> openMicrophoneSettings = [] {};
  std::function<void()> requestAccessibility = [] {};
  std::function<void()> openAccessibilitySettings = [] {};
  std::function<void()> requestScreenRecording = [] {};
  std::function<std::string()> screenRecording = [] { return std::string("granted"); };
  std::function<std::string()> appBundle = [] { return std::string(); };
  std::function<void()> requestInputMonitoring = [] {};
  std::function<void()> refreshPermissions = [] {};
};
void RequestMicrophone(PermissionRequestHooks& hooks);
void OpenMicrophoneSettings(PermissionRequestHooks& hooks);
void RequestAccessibility(PermissionRequestHooks& hooks);
void OpenAccessibilitySettings(PermissionRequestHooks& hooks);
void RequestScreenRecording(PermissionRequestHooks& hooks);
void RequestInputMonitoring(PermissionRequestHooks& hooks);

}  // namespace tovami::bootstrap
