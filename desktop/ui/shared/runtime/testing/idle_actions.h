// Actions that do nothing, for views under test; a test overrides the few it watches.
#pragma once

#include <string>
#include <vector>

#include "desktop/ui/shared/runtime/actions.h"

namespace tovami::ui::runtime::testing {

// Arguments are left unnamed and dropped, so a call leaves no trace and changes no state, and
// repeated or out-of-order calls go unnoticed. `override` on each line makes the compiler reject a
// signature that no longer matches `Actions`, so a change there has to be carried over here as
// well.
class IdleActions : public Actions {
 public:
  void ActivateCloud(const std::string&) override {}
  // `{}` value-initializes the returned `support::Err`, the same value `RecordingActions` returns.
  // A test for the other outcome has to override the method.
  support::Err ActivateInputMethod() override { return {}; }
  support::Err AddHotword(const std::string&) override { return {}; }
  support::Err AddReplacement(const std::string&, const std::string&) override { return {}; }
  support::Err AddReplacementVariants(const std::vector<std::string>&, const std::string&) override { return {}; }
  support::Err AddSelectionVocabulary() override { return {}; }
  // Nothing is in progress here, so a cancel has nothing to end and calls nothing back. A view
  // that waits for its state to change after a cancel must get that change from the test.
  void CancelCloud() override {}
  void CancelDictation() override {}
  void CancelInputMethodSetup() override {}
  void CancelSignIn() override {}
  void CancelUpdateRestart() override {}
  void CheckForUpdates() override {}
  void CheckStoredAccount() override {}
  void ChooseScene(const domain::Scene&) override {}
  void CloseClipboard() override {}
  void CloseGuide() override {}
  void CloseTrayHint() override {}
  void CompleteOnboarding() override {}
  void ConfirmClipboardFiles() override {}
  void ConnectCloudKey(const std::string&, const std::string&, const std::string&) override {}
  void CopyClipboard(const std::string&) override {}
  support::Err CopySelection() override { return {}; }
  // For `bool`, `{}` is false, so a view that branches on the result takes its false path unless a
  // test overrides this.
  bool CopyText(const std::string&) override { return {}; }
  support::Err DisableSelection(const std::string&) override { return {}; }
  void DisconnectCloud() override {}
  void DismissClipboardAccess() override {}
  void DismissUpdateReminder() override {}
  void DismissWhatsNew() override {}
  void DownloadPolish() override {}
  void ExportDiagnostics() override {}
  void HoverClipboard(const std::string&, Rect, int) override {}
  support::Err InstallInputMethod() override { return {}; }
  void InstallUpdate() override {}
  void JoinHostedSyncWaitlist() override {}
  void LaterUpdate() override {}
  void ListCloudModels() override {}
  void OpenAccessibilitySettings() override {}
  void OpenClipboard() override {}
  void OpenClipboardFileSettings() override {}
  void OpenClipboardSettings() override {}
  void OpenFeedback() override {}
  support::Err OpenInputMethodSettings() override { return {}; }
  void OpenMicrophoneSettings() override {}
  support::Err OpenSelection(const std::string&, const std::string&, const std::string&) override { return {}; }
  void OpenSettings() override {}
  void OpenUpdate() override {}
  void PasteClipboard(const std::string&) override {}
  void PinClipboard(const std::string&, bool) override {}
  // Returns to the caller, so the test process goes on and code after the call still runs.
  void Quit() override {}
  void RecordShortcut(const std::string&) override {}
  void RefreshAccount() override {}
  void RefreshDevices() override {}
  support::Err RemoveInputMethod() override { return {}; }
  void RemoveReplacement(const std::string&) override {}
  void RequestAccessibility() override {}
  void RequestInputMonitoring() override {}
  void RequestMicrophone() override {}
  void RequestScreenRecording() override {}
  void RestartToUpdate() override {}
  void RetryClipboard() override {}
  void RetryModel() override {}
  void CancelModel() override {}
  void DiscardModelDownload() override {}
  void RetryPolish() override {}
  void RetryShortcutListener() override {}
  void SetClipboardFilesEnabled(bool) override {}
  void SetClipboardLimits(const domain::ClipLimits&) override {}
  void SetClipboardShortcut(const std::string&) override {}
  void SetHoldKey(const application::HoldKey&) override {}
  support::Err SetKeyboardPinyin(const std::string&, const std::string&, const std::string&) override { return {}; }
  void SetSecondHoldKey(const application::HoldKey&) override {}
  void SetTranslateKey(const application::HoldKey&) override {}
  void SetUsageSharing(bool) override {}
  void ShowWhatsNew() override {}
  void SignIn(bool) override {}
  void SignInChatGPT() override {}
  void SignOut() override {}
  // Starts nothing and counts nothing: a start without a stop, or two stops in a row, passes
  // silently. A test of that pairing needs `RecordingActions` or its own override.
  void StartLevelMonitor() override {}
  void StopLevelMonitor() override {}
  void ToggleDictation() override {}
  void UndoLearned(const std::string&) override {}
  // The mutation is dropped without being run, so preferences stay as they were.
  // `RecordingActions` runs it when it holds a state.
  void UpdatePreferences(const PreferencesMutation&) override {}
  void UseBundle(const std::string&) override {}
  void UseRecommendedBundle() override {}
};

}  // namespace tovami::ui::runtime::testing
