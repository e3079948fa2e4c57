// Everything a window may ask for. Every operation is called by a view on the UI thread and
// returns before the frame goes on: it changes `State` directly, does a short local operation,
// or starts a background task whose result the shell posts back into `State`. The slots are in
// alphabetical order. "(lock)" marks operations that do nothing while the update lock holds:
// an update is being applied or a release restart is pending, or updates are blocked and the
// installed build is not verified yet. To cancel dictation means to cancel any live session
// (of every mode, or of the mode named) first.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/application/hold_keys.h"
#include "core/application/preferences.h"
#include "core/domain/clipboard.h"
#include "core/domain/scene.h"
#include "core/support/error.h"
#include "desktop/ui/shared/runtime/state.h"

namespace tovami::ui::runtime {

// Edits a copy of the preferences in place.
using PreferencesMutation = std::function<void(application::Preferences&)>;

class Actions {
 public:
  virtual ~Actions() = default;

  // 1. In a task, makes the saved provider the active cloud connection; the outcome arrives in
  // `Cloud`.
  virtual void ActivateCloud(const std::string& provider) = 0;
  // 2. `ErrNoInputMethodHost` without an input method; otherwise (lock; ignored while an
  // install, activation or removal runs) cancels "system_ime" dictation, sets
  // `InputMethodActivating`, clears `InputMethodError` and activates with a 30 s limit.
  virtual support::Err ActivateInputMethod() = 0;
  // 3. Adds a recognition hot word and reloads `Vocabulary`: `ErrInvalidVocabularyEdit` for an
  // invalid hot word or a duplicate, `ErrVocabularyUnavailable` without a store, other store
  // errors as they are.
  virtual support::Err AddHotword(const std::string& text) = 0;
  // 4. `AddReplacementVariants` with the single variant `from`.
  virtual support::Err AddReplacement(const std::string& from, const std::string& to) = 0;
  // 5. Adds the forms as replacements by the term `to` and reloads `Vocabulary`:
  // `ErrInvalidVocabularyEdit` when the edit does not normalise or is a duplicate,
  // `ErrVariantOfAnotherTerm` when a form is approved for another term,
  // `ErrVocabularyUnavailable` without a store.
  virtual support::Err AddReplacementVariants(const std::vector<std::string>& variants, const std::string& to) = 0;
  // 6. Adds the selected text as a hot word; the selection checks apply.
  virtual support::Err AddSelectionVocabulary() = 0;
  // 7. Aborts a running cloud sign-in or key check.
  virtual void CancelCloud() = 0;
  // 8. Records "dictation_cancel" and cancels the live dictation of any mode.
  virtual void CancelDictation() = 0;
  // 9. Cancels a running input-method activation or removal; without one, advances the setup
  // generation so a late result is ignored.
  virtual void CancelInputMethodSetup() = 0;
  // 10. Stops the account sign-in; when the cancelled attempt is still current,
  // `Account.ErrorCode` becomes "SIGN_IN_CANCELLED" and the phase returns to "signed_in" (a
  // stored session exists) or "signed_out".
  virtual void CancelSignIn() = 0;
  // 11. Withdraws a queued restart unless the update is already being applied.
  virtual void CancelUpdateRestart() = 0;
  // 12. Checks the update feed now.
  virtual void CheckForUpdates() = 0;
  // 13. Signed out and no check ran yet: `Account.Credential` becomes "checking" and a task looks
  // for a stored credential ("stored", "absent" or "unreadable").
  virtual void CheckStoredAccount() = 0;
  // 14. Remembers the scene for the application in front under its `SceneKey`; an empty scene
  // removes the entry; nothing happens when the key is empty.
  virtual void ChooseScene(const domain::Scene& scene) = 0;
  // 15.
  virtual void CloseClipboard() = 0;
  // 16.
  virtual void CloseGuide() = 0;
  // 17.
  virtual void CloseTrayHint() = 0;
  // 18. Sets `OnboardingCompleted` and `WhatsNewSeen` (the running version), closes onboarding,
  // opens settings and shows the tray hint.
  virtual void CompleteOnboarding() = 0;
  // 19. While the file-access confirmation shows and the history is on (lock): file clips on.
  virtual void ConfirmClipboardFiles() = 0;
  // 20. In a task, checks and saves an API key (and a base address for compatible providers)
  // and connects; `Cloud` goes "verifying", then "connected" or a failure.
  virtual void ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseURL) = 0;
  // 21. Puts the clip back on the system clipboard; ignored when the history is off, the
  // clipboard controller is delivering, `Clipboard.Using` is set, the clip is a file clip while
  // file clips are off, or (lock).
  virtual void CopyClipboard(const std::string& id) = 0;
  // 22. Copies the selected text (as `CopyText`); the selection checks apply; a failed write
  // gives CLIPBOARD_UNAVAILABLE "clipboard".
  virtual support::Err CopySelection() = 0;
  // 23. Writes text to the system clipboard: false when another write is in progress or the
  // write fails (then `Clipboard.Error` = "ClipboardWriteFailed"); true clears that error.
  virtual bool CopyText(const std::string& text) = 0;
  // 24. Turns the selection menu off for the scope ("pause", "site", "app", "all"), saves and
  // withdraws the offer; `ErrSelectionEmpty` without a selection, `ErrSelectionUnavailable` when
  // the menu is still on afterwards and the source is not disabled.
  virtual support::Err DisableSelection(const std::string& scope) = 0;
  // 25. In a task, forgets the active cloud connection.
  virtual void DisconnectCloud() = 0;
  // 26. Closes the file-access confirmation without turning file clips on.
  virtual void DismissClipboardAccess() = 0;
  // 27. Stores this release's reminder as dismissed, closes it and withdraws the notification.
  virtual void DismissUpdateReminder() = 0;
  // 28. Clears `WhatsNew.Slides`; stores the running version in `WhatsNewSeen` when that is older.
  virtual void DismissWhatsNew() = 0;
  // 29. Starts (or restarts) the local polish model: download, verification and load.
  virtual void DownloadPolish() = 0;
  // 30. Asks for a file with the save dialog and writes the diagnostics archive there;
  // `Diagnostics.Phase` shows "exporting", then "saved", "failed", or empty when cancelled.
  virtual void ExportDiagnostics() = 0;
  // 31. Asks for the hover preview of a clip beside `anchor`; an empty id, a closed history
  // window or `Clipboard.Using` withdraws it; a request equal to the current one does nothing.
  virtual void HoverClipboard(const std::string& id, Rect anchor, int previewHeight) = 0;
  // 32. `ErrNoInputMethodHost` without an input method; otherwise (lock; ignored while an
  // install, activation or removal runs) cancels "system_ime" dictation, sets
  // `InputMethodInstalling`, clears `InputMethodError` and installs or updates in a task.
  virtual support::Err InstallInputMethod() = 0;
  // 33. Downloads and stages the offered update.
  virtual void InstallUpdate() = 0;
  // 34. `Account.Waitlist.Phase` becomes "joining", the error fields are cleared and a task
  // joins the hosted sync waitlist.
  virtual void JoinHostedSyncWaitlist() = 0;
  // 35. Stores this release's reminder as postponed, closes it and withdraws the notification.
  virtual void LaterUpdate() = 0;
  // 36. Sets `Cloud.Listing` and lists the provider's models in a task.
  virtual void ListCloudModels() = 0;
  // 37. Shows the "accessibility" guide (guide rule), else asks the platform to open its
  // accessibility settings.
  virtual void OpenAccessibilitySettings() = 0;
  // 38. Toggles the clipboard-history window: closes it when open; otherwise (history on, not
  // delivering, lock) captures the paste target, sets `CopyOnly`, closes the tray panel,
  // reloads the history and opens the window beside the caret or pointer.
  virtual void OpenClipboard() = 0;
  // 39. Opens the system's file-access settings where there are some and sets
  // `Clipboard.Error` to "ClipboardAccessReCopy".
  virtual void OpenClipboardFileSettings() = 0;
  // 40. Closes the history window and opens settings at "clipboard".
  virtual void OpenClipboardSettings() = 0;
  // 41.
  virtual void OpenFeedback() = 0;
  // 42. Opens the system's input settings ("ime_settings_open"); on success clears
  // `InputMethodError` and, unless the input method is "installed" or "selected", shows the
  // "keyboard" guide; returns the platform's error, or `ErrNoInputMethodHost`.
  virtual support::Err OpenInputMethodSettings() = 0;
  // 43. Shows the "microphone" guide (guide rule), else opens the microphone privacy settings.
  virtual void OpenMicrophoneSettings() = 0;
  // 44. Builds the address of the selection action on the selected text (with the client and,
  // for "ask", the question) and opens it; the selection checks apply; errors of the address
  // or of opening are returned.
  virtual support::Err OpenSelection(const std::string& action, const std::string& client,
                                     const std::string& question) = 0;
  // 45. Opens or raises the settings window.
  virtual void OpenSettings() = 0;
  // 46. Closes the reminder and notification, stores this release's reminder as handled and
  // opens settings at "about".
  virtual void OpenUpdate() = 0;
  // 47. Pastes the clip into the captured target; in copy-only mode `CopyClipboard`; guards as
  // `CopyClipboard`.
  virtual void PasteClipboard(const std::string& id) = 0;
  // 48. Pins or unpins and saves the history; failure key "ClipboardSaveFailed".
  virtual void PinClipboard(const std::string& id, bool pinned) = 0;
  // 49. Quits through the framework on the UI thread.
  virtual void Quit() = 0;
  // 50. Starts recording a combination for the picker `owner` ("" stops); the same owner again
  // does nothing; the result arrives in `Hold.RecordedKey` with `RecordedSeq` advanced.
  virtual void RecordShortcut(const std::string& owner) = 0;
  // 51. Refreshes the account profile (phase "refreshing" meanwhile).
  virtual void RefreshAccount() = 0;
  // 52. Enumerates the microphones again in a task; the list arrives in `Devices`.
  virtual void RefreshDevices() = 0;
  // 53. `ErrNoInputMethodHost` without an input method; otherwise (lock; ignored while an
  // install, activation or removal runs) cancels "system_ime" dictation, sets
  // `InputMethodRemoving`, clears `InputMethodError` and removes it with a 15 s limit.
  virtual support::Err RemoveInputMethod() = 0;
  // 54. Deletes the entry and reloads `Vocabulary`; failures are silent.
  virtual void RemoveReplacement(const std::string& id) = 0;
  // 55. Shows the "accessibility" guide (guide rule), else asks the platform.
  virtual void RequestAccessibility() = 0;
  // 56. Shows the "input-monitoring" guide (guide rule), else asks the platform; then reads the
  // permissions again.
  virtual void RequestInputMonitoring() = 0;
  // 57. Asks the platform for microphone access.
  virtual void RequestMicrophone() = 0;
  // 58. Asks the platform; when still not granted and the platform names an application file,
  // shows the "screen-recording" guide.
  virtual void RequestScreenRecording() = 0;
  // 59. Restarts to apply the staged update.
  virtual void RestartToUpdate() = 0;
  // 60. Reloads the clipboard history.
  virtual void RetryClipboard() = 0;
  // 61. (lock; ignored while the model is "provisioning" or "loading") sets `Model.State` to
  // "provisioning" and activates the bundle of `ModelOverride` again (automatic when empty).
  virtual void RetryModel() = 0;
  // 61b. Stops the speech model's download or preparation; what was fetched stays, so the
  // next Download resumes it. The state goes back to "awaiting_download".
  virtual void CancelModel() = 0;
  // 61c. (lock; ignored while the model is "provisioning" or "loading") removes what a broken
  // download of the active bundle left on disk, then offers the download anew.
  virtual void DiscardModelDownload() = 0;
  // 62. As `DownloadPolish`.
  virtual void RetryPolish() = 0;
  // 63. Cancels dictation and starts the global key listener again.
  virtual void RetryShortcutListener() = 0;
  // 64. With the history on (lock): off turns file clips off at once; on shows the file-access
  // confirmation first (nothing when already on).
  virtual void SetClipboardFilesEnabled(bool on) = 0;
  // 65. Sets the history limits; refused with "ClipboardInvalidLimits" unless they are valid;
  // ignored while `Clipboard.Busy`; with the history running the clips are pruned first as a
  // trial ("ClipboardCapacity", "ClipboardOversize", "ClipboardAccessRequired" or
  // "ClipboardInvalidLimits"), then the preferences are saved ("ClipboardPreferencesSaveFailed")
  // and the stored history pruned ("ClipboardSaveFailed"); without the history service the
  // limits go through `UpdatePreferences`.
  virtual void SetClipboardLimits(const domain::ClipLimits& limits) = 0;
  // 66. Stores the history shortcut; "ClipboardShortcutFailed" when it does not parse or equals
  // one of the hold keys or the translation key.
  virtual void SetClipboardShortcut(const std::string& accelerator) = 0;
  // 67. Sets the dictation hold key; ignored when it does not parse as a hold shortcut, equals
  // the translation or second hold key, or clashes with the clipboard shortcut; cancels
  // dictation and restarts the key listener.
  virtual void SetHoldKey(const application::HoldKey& key) = 0;
  // 68. Sets the keyboard reading of an entry: normalised and valid for the term
  // (`KeyboardPinyinValid`), else `ErrInvalidVocabularyEdit`; `ErrVariantOfAnotherTerm`,
  // `ErrVocabularyUnavailable` as for the other edits.
  virtual support::Err SetKeyboardPinyin(const std::string& id, const std::string& term,
                                         const std::string& reading) = 0;
  // 69. Sets the second hold key ("off" always allowed); otherwise as `SetHoldKey`.
  virtual void SetSecondHoldKey(const application::HoldKey& key) = 0;
  // 70. Sets the translation key ("off" always allowed and remembers the old key in
  // `PreviousTranslateKey`); otherwise as `SetHoldKey` against the two hold keys.
  virtual void SetTranslateKey(const application::HoldKey& key) = 0;
  // 71. When signed in and not already saving: sets `Account.UsageSaving` and stores the choice
  // on the account server; the result arrives in `Account.UsageSharing`.
  virtual void SetUsageSharing(bool on) = 0;
  // 72. Puts the newest release's slides for the running version into `WhatsNew.Slides` and
  // advances `WhatsNew.Seq`; nothing when there are none.
  virtual void ShowWhatsNew() = 0;
  // 73. Ignored while busy; otherwise remembers the flag, pauses product notifications and
  // usage upload, sets "signing_in", clears `Credential`, `ErrorCode`, `ErrorDetail` and signs in
  // through the browser in a task.
  virtual void SignIn(bool shareUsage) = 0;
  // 74. In a task, starts the ChatGPT sign-in of cloud polish; `Cloud.Phase` "signing_in".
  virtual void SignInChatGPT() = 0;
  // 75. Pauses product notifications and usage upload, sets "signing_out", clears `Credential`
  // and signs out in a task; the result arrives in `Account.SignOut` and the phase.
  virtual void SignOut() = 0;
  // 76. Starts the level monitor; levels arrive in `MonitorLevels`.
  virtual void StartLevelMonitor() = 0;
  // 77.
  virtual void StopLevelMonitor() = 0;
  // 78. Records "dictation_toggle" and starts or finishes a dictation as the hold key would.
  virtual void ToggleDictation() = 0;
  // 79. Clears `Learned` and removes that vocabulary entry.
  virtual void UndoLearned(const std::string& id) = 0;
  // 80. The one way to change settings: the copy is mutated, normalised for "windows" and
  // saved; a failed save leaves `State.Preferences` as it was.
  virtual void UpdatePreferences(const PreferencesMutation& mutate) = 0;
  // 81. (lock) stores the id as `ModelOverride` and activates that bundle.
  virtual void UseBundle(const std::string& id) = 0;
  // 82. (lock) clears `ModelOverride` and activates the automatic choice.
  virtual void UseRecommendedBundle() = 0;
};

}  // namespace tovami::ui::runtime
