// The windows' operations: each one a call of the App or of one of its controllers.
#include "desktop/bootstrap/shell_actions.h"

#include "desktop/bootstrap/app.h"

namespace tovami::bootstrap {

void ShellActions::ActivateCloud(const std::string&) {}
support::Err ShellActions::ActivateInputMethod() { return nullptr; }
support::Err ShellActions::AddHotword(const std::string&) { return nullptr; }
support::Err ShellActions::AddReplacement(const std::string&, const std::string&) { return nullptr; }
support::Err ShellActions::AddReplacementVariants(const std::vector<std::string>&, const std::string&) { return nullptr; }
support::Err ShellActions::AddSelectionVocabulary() { return nullptr; }
void ShellActions::CancelCloud() {}
void ShellActions::CancelDictation() {}
void ShellActions::CancelInputMethodSetup() {}
void ShellActions::CancelSignIn() {}
void ShellActions::CancelUpdateRestart() {}
void ShellActions::CheckForUpdates() {}
void ShellActions::CheckStoredAccount() {}
void ShellActions::ChooseScene(const domain::Scene&) {}
void ShellActions::CloseClipboard() {}
void ShellActions::CloseGuide() {}
void ShellActions::CloseTrayHint() {}
void ShellActions::CompleteOnboarding() {}
void ShellActions::ConfirmClipboardFiles() {}
void ShellActions::ConnectCloudKey(const std::string&, const std::string&, const std::string&) {}
void ShellActions::CopyClipboard(const std::string&) {}
support::Err ShellActions::CopySelection() { return nullptr; }
bool ShellActions::CopyText(const std::string&) { return false; }
support::Err ShellActions::DisableSelection(const std::string&) { return nullptr; }
void ShellActions::DisconnectCloud() {}
void ShellActions::DismissClipboardAccess() {}
void ShellActions::DismissUpdateReminder() {}
void ShellActions::DismissWhatsNew() {}
void ShellActions::DownloadPolish() {}
void ShellActions::ExportDiagnostics() {}
void ShellActions::HoverClipboard(const std::string&, ui::runtime::Rect, int) {}
support::Err ShellActions::InstallInputMethod() { return nullptr; }
void ShellActions::InstallUpdate() {}
void ShellActions::JoinHostedSyncWaitlist() {}
void ShellActions::LaterUpdate() {}
void ShellActions::ListCloudModels() {}
void ShellActions::OpenAccessibilitySettings() {}
void ShellActions::OpenClipboard() {}
void ShellActions::OpenClipboardFileSettings() {}
void ShellActions::OpenClipboardSettings() {}
void ShellActions::OpenFeedback() {}
support::Err ShellActions::OpenInputMethodSettings() { return nullptr; }
void ShellActions::OpenMicrophoneSettings() {}
support::Err ShellActions::OpenSelection(const std::string&, const std::string&, const std::string&) { return nullptr; }
void ShellActions::OpenSettings() {}
void ShellActions::OpenUpdate() {}
void ShellActions::PasteClipboard(const std::string&) {}
void ShellActions::PinClipboard(const std::string&, bool) {}
void ShellActions::Quit() {}
void ShellActions::RecordShortcut(const std::string&) {}
void ShellActions::RefreshAccount() {}
void ShellActions::RefreshDevices() {}
support::Err ShellActions::RemoveInputMethod() { return nullptr; }
void ShellActions::RemoveReplacement(const std::string&) {}
void ShellActions::RequestAccessibility() {}
void ShellActions::RequestInputMonitoring() {}
void ShellActions::RequestMicrophone() {}
void ShellActions::RequestScreenRecording() {}
void ShellActions::RestartToUpdate() {}
void ShellActions::RetryClipboard() {}
void ShellActions::RetryModel() {}
void ShellActions::RetryPolish() {}
void ShellActions::RetryShortcutListener() {}
void ShellActions::SetClipboardFilesEnabled(bool) {}
void ShellActions::SetClipboardLimits(const domain::ClipLimits&) {}
void ShellActions::SetClipboardShortcut(const std::string&) {}
void ShellActions::SetHoldKey(const application::HoldKey&) {}
support::Err ShellActions::SetKeyboardPinyin(const std::string&, const std::string&, const std::string&) { return nullptr; }
void ShellActions::SetSecondHoldKey(const application::HoldKey&) {}
void ShellActions::SetTranslateKey(const application::HoldKey&) {}
void ShellActions::SetUsageSharing(bool) {}
void ShellActions::ShowWhatsNew() {}
void ShellActions::SignIn(bool) {}
void ShellActions::SignInChatGPT() {}
void ShellActions::SignOut() {}
void ShellActions::StartLevelMonitor() {}
void ShellActions::StopLevelMonitor() {}
void ShellActions::ToggleDictation() {}
void ShellActions::UndoLearned(const std::string&) {}
void ShellActions::UpdatePreferences(const ui::runtime::PreferencesMutation&) {}
void ShellActions::UseBundle(const std::string&) {}
void ShellActions::UseRecommendedBundle() {}

}  // namespace tovami::bootstrap
