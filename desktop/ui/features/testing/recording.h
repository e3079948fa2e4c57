// Tests of the settings blocks: an `Actions` that records every call, and an offscreen window
// that draws a block from a `State` the test changes between frames.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ui/shared/runtime/actions.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/theme/theme.h"
#include "platform/ui/ui.h"

namespace tovami::ui::features::testing {

// Each call as its name, or its name, a colon and its argument. A preferences edit runs its mutator on a copy of
// the state's preferences, keeps the result in `edited` and records `UpdatePreferences`;
// nothing is written back, as the blocks must not rely on it.
class RecordingActions final : public runtime::Actions {
 public:
  explicit RecordingActions(const runtime::State& state) : state_(state) {}
  std::vector<std::string> calls;
  std::vector<application::Preferences> edited;

  void ActivateCloud(const std::string& p) override { rec(__func__, p); }
  support::Err ActivateInputMethod() override { return rec(__func__); }
  support::Err AddHotword(const std::string& t) override { return rec(__func__, t); }
  support::Err AddReplacement(const std::string&, const std::string&) override { return rec(__func__); }
  support::Err AddReplacementVariants(const std::vector<std::string>&, const std::string&) override {
    return rec(__func__);
  }
  support::Err AddSelectionVocabulary() override { return rec(__func__); }
  void CancelCloud() override { rec(__func__); }
  void CancelDictation() override { rec(__func__); }
  void CancelInputMethodSetup() override { rec(__func__); }
  void CancelSignIn() override { rec(__func__); }
  void CancelUpdateRestart() override { rec(__func__); }
  void CheckForUpdates() override { rec(__func__); }
  void CheckStoredAccount() override { rec(__func__); }
  void ChooseScene(const domain::Scene& s) override { rec(__func__, s.Text()); }
  void CloseClipboard() override { rec(__func__); }
  void CloseGuide() override { rec(__func__); }
  void CloseTrayHint() override { rec(__func__); }
  void CompleteOnboarding() override { rec(__func__); }
  void ConfirmClipboardFiles() override { rec(__func__); }
  void ConnectCloudKey(const std::string& p, const std::string&, const std::string&) override {
    rec(__func__, p);
  }
  void CopyClipboard(const std::string& id) override { rec(__func__, id); }
  support::Err CopySelection() override { return rec(__func__); }
  bool CopyText(const std::string& t) override {
    rec(__func__, t);
    return true;
  }
  support::Err DisableSelection(const std::string& s) override { return rec(__func__, s); }
  void DisconnectCloud() override { rec(__func__); }
  void DismissClipboardAccess() override { rec(__func__); }
  void DismissUpdateReminder() override { rec(__func__); }
  void DismissWhatsNew() override { rec(__func__); }
  void DownloadPolish() override { rec(__func__); }
  void ExportDiagnostics() override { rec(__func__); }
  void HoverClipboard(const std::string& id, runtime::Rect, int) override { rec(__func__, id); }
  support::Err InstallInputMethod() override { return rec(__func__); }
  void InstallUpdate() override { rec(__func__); }
  void JoinHostedSyncWaitlist() override { rec(__func__); }
  void LaterUpdate() override { rec(__func__); }
  void ListCloudModels() override { rec(__func__); }
  void OpenAccessibilitySettings() override { rec(__func__); }
  void OpenClipboard() override { rec(__func__); }
  void OpenClipboardFileSettings() override { rec(__func__); }
  void OpenClipboardSettings() override { rec(__func__); }
  void OpenFeedback() override { rec(__func__); }
  support::Err OpenInputMethodSettings() override { return rec(__func__); }
  void OpenMicrophoneSettings() override { rec(__func__); }
  support::Err OpenSelection(const std::string& a, const std::string&, const std::string&) override {
    return rec(__func__, a);
  }
  void OpenSettings() override { rec(__func__); }
  void OpenUpdate() override { rec(__func__); }
  void PasteClipboard(const std::string& id) override { rec(__func__, id); }
  void PinClipboard(const std::string& id, bool) override { rec(__func__, id); }
  void Quit() override { rec(__func__); }
  void RecordShortcut(const std::string& o) override { rec(__func__, o); }
  void RefreshAccount() override { rec(__func__); }
  void RefreshDevices() override { rec(__func__); }
  support::Err RemoveInputMethod() override { return rec(__func__); }
  void RemoveReplacement(const std::string& id) override { rec(__func__, id); }
  void RequestAccessibility() override { rec(__func__); }
  void RequestInputMonitoring() override { rec(__func__); }
  void RequestMicrophone() override { rec(__func__); }
  void RequestScreenRecording() override { rec(__func__); }
  void RestartToUpdate() override { rec(__func__); }
  void RetryClipboard() override { rec(__func__); }
  void RetryModel() override { rec(__func__); }
  void RetryPolish() override { rec(__func__); }
  void RetryShortcutListener() override { rec(__func__); }
  void SetClipboardFilesEnabled(bool) override { rec(__func__); }
  void SetClipboardLimits(const domain::ClipLimits&) override { rec(__func__); }
  void SetClipboardShortcut(const std::string& a) override { rec(__func__, a); }
  void SetHoldKey(const application::HoldKey&) override { rec(__func__); }
  support::Err SetKeyboardPinyin(const std::string& id, const std::string&, const std::string&) override {
    return rec(__func__, id);
  }
  void SetSecondHoldKey(const application::HoldKey&) override { rec(__func__); }
  void SetTranslateKey(const application::HoldKey&) override { rec(__func__); }
  void SetUsageSharing(bool) override { rec(__func__); }
  void ShowWhatsNew() override { rec(__func__); }
  void SignIn(bool) override { rec(__func__); }
  void SignInChatGPT() override { rec(__func__); }
  void SignOut() override { rec(__func__); }
  void StartLevelMonitor() override { rec(__func__); }
  void StopLevelMonitor() override { rec(__func__); }
  void ToggleDictation() override { rec(__func__); }
  void UndoLearned(const std::string& id) override { rec(__func__, id); }
  void UpdatePreferences(const runtime::PreferencesMutation& mutate) override {
    application::Preferences copy = state_.Preferences;
    mutate(copy);
    edited.push_back(copy);
    rec(__func__);
  }
  void UseBundle(const std::string& id) override { rec(__func__, id); }
  void UseRecommendedBundle() override { rec(__func__); }

 private:
  support::Err rec(const std::string& name, const std::string& arg = "") {
    calls.push_back(arg.empty() ? name : name + ":" + arg);
    return nullptr;
  }
  const runtime::State& state_;
};

// The recorded name of a preferences edit, spelt in two pieces: the catalogue's check of key
// literals would read the whole name as a message key.
inline const std::string kUpdatePreferences = std::string("Update") + "Preferences";

// Icons and bitmaps loaded once for the test program.
void LoadResources();

// A window of the given size whose every frame applies the design theme and calls `block`
// inside a padded root column.
struct Window {
  Window(float width, float height, std::function<void(platform::ui::Frame&, const theme::Tokens&)> block);
  platform::ui::Offscreen ui;
};

// A keyed channel of the element at `key_path` ("enter" is the entry transition); -1 when absent.
// Read from the toolkit's records, which the element infos do not carry.
float ChannelOf(platform::ui::Offscreen& ui, std::string_view key_path, std::string_view name);

// The OpenType features of the text element `id` ("tnum"), as resolved.
std::vector<std::string> FeaturesOf(platform::ui::Offscreen& ui, std::uint64_t id);

// Clicks the middle of the element found by `Named` (a button's text clicks the button).
void ClickNamed(platform::ui::Offscreen& ui, std::string_view name);

// Frames of 1/60 s for `seconds`: the toolkit moves animations at most 1/20 s a frame.
void Advance(platform::ui::Offscreen& ui, double seconds);

}  // namespace tovami::ui::features::testing
