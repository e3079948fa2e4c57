// The windows' operations over the one App: every slot of the interface's `Actions`, called by
// the views on the UI thread.
#pragma once

#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/contracts/contracts.h"
#include "core/support/clock.h"
#include "desktop/bootstrap/controllers/clipboard_consent.h"
#include "desktop/bootstrap/controllers/guide.h"
#include "desktop/bootstrap/controllers/ime_setup.h"
#include "desktop/bootstrap/controllers/selection_controller.h"
#include "desktop/bootstrap/controllers/polish_router.h"
#include "desktop/bootstrap/controllers/preferences_update.h"
#include "desktop/ui/app/app.h"
#include "desktop/ui/shared/runtime/actions.h"

namespace tovami::platform::app {
class Window;
}
namespace tovami::platform::desktop {
class Desktop;
class Hotkeys;
class Keyboard;
}
namespace tovami::support {
class Timer;
}

namespace tovami::bootstrap {

class App;

// Implements the interface's abstract Actions and adds a private half that App itself uses. It
// refers to the App and doesn't own it, but does own the controllers behind the slots. Most of
// those sit in empty pointers or optionals until they are made, so an accessor and not the field
// is the way to reach one.
class ShellActions final : public ui::runtime::Actions {
 public:
  // The App is kept by reference, so it has to outlive this object.
  explicit ShellActions(App& app);
  // Defined out of line because destroying the unique_ptr members needs their complete types. Code
  // that includes this header can then make do with the forward declaration of Timer.
  ~ShellActions() override;
  // Copying is ruled out: the controllers and timers have one owner, and a second object over the
  // same App would need its own.
  ShellActions(const ShellActions&) = delete;
  ShellActions& operator=(const ShellActions&) = delete;

  void ActivateCloud(const std::string& provider) override;
  // An Err that tests false means success, which is how UpdateTray reads the tray's. Slots that
  // return void give the view no result at all.
  support::Err ActivateInputMethod() override;
  support::Err AddHotword(const std::string& text) override;
  // Both arguments are strings, so the compiler won't notice a swap: the text to replace comes
  // first, its replacement second.
  support::Err AddReplacement(const std::string& from, const std::string& to) override;
  // Several source spellings share one replacement, and a single Err answers for the whole list.
  support::Err AddReplacementVariants(const std::vector<std::string>& variants, const std::string& to) override;
  support::Err AddSelectionVocabulary() override;
  void CancelCloud() override;
  void CancelDictation() override;
  void CancelInputMethodSetup() override;
  void CancelSignIn() override;
  void CancelUpdateRestart() override;
  void CheckForUpdates() override;
  void CheckStoredAccount() override;
  void ChooseScene(const domain::Scene& scene) override;
  void CloseClipboard() override;
  void CloseGuide() override;
  void CloseTrayHint() override;
  void CompleteOnboarding() override;
  void ConfirmClipboardFiles() override;
  void ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseURL) override;
  void CopyClipboard(const std::string& id) override;
  support::Err CopySelection() override;
  bool CopyText(const std::string& text) override;
  support::Err DisableSelection(const std::string& scope) override;
  void DisconnectCloud() override;
  void DismissClipboardAccess() override;
  void DismissUpdateReminder() override;
  void DismissWhatsNew() override;
  void DownloadPolish() override;
  void ExportDiagnostics() override;
  void HoverClipboard(const std::string& id, ui::runtime::Rect anchor, int previewHeight) override;
  support::Err InstallInputMethod() override;
  void InstallUpdate() override;
  void JoinHostedSyncWaitlist() override;
  void LaterUpdate() override;
  void ListCloudModels() override;
  void OpenAccessibilitySettings() override;
  void OpenClipboard() override;
  void OpenClipboardFileSettings() override;
  void OpenClipboardSettings() override;
  void OpenFeedback() override;
  support::Err OpenInputMethodSettings() override;
  void OpenMicrophoneSettings() override;
  // Three strings in a row: action, client, question. A call with two of them swapped still
  // compiles.
  support::Err OpenSelection(const std::string& action, const std::string& client, const std::string& question) override;
  void OpenSettings() override;
  void OpenUpdate() override;
  void PasteClipboard(const std::string& id) override;
  void PinClipboard(const std::string& id, bool pinned) override;
  void Quit() override;
  void RecordShortcut(const std::string& owner) override;
  void RefreshAccount() override;
  void RefreshDevices() override;
  support::Err RemoveInputMethod() override;
  void RemoveReplacement(const std::string& id) override;
  void RequestAccessibility() override;
  void RequestInputMonitoring() override;
  void RequestMicrophone() override;
  void RequestScreenRecording() override;
  void RestartToUpdate() override;
  void RetryClipboard() override;
  void RetryModel() override;
  void CancelModel() override;
  void DiscardModelDownload() override;
  void RetryPolish() override;
  void RetryShortcutListener() override;
  void SetClipboardFilesEnabled(bool on) override;
  void SetClipboardLimits(const domain::ClipLimits& limits) override;
  void SetClipboardShortcut(const std::string& accelerator) override;
  void SetHoldKey(const application::HoldKey& key) override;
  support::Err SetKeyboardPinyin(const std::string& id, const std::string& term, const std::string& reading) override;
  void SetSecondHoldKey(const application::HoldKey& key) override;
  void SetTranslateKey(const application::HoldKey& key) override;
  void SetUsageSharing(bool on) override;
  void ShowWhatsNew() override;
  void SignIn(bool shareUsage) override;
  void SignInChatGPT() override;
  void SignOut() override;
  void StartLevelMonitor() override;
  void StopLevelMonitor() override;
  void ToggleDictation() override;
  void UndoLearned(const std::string& id) override;
  void UpdatePreferences(const ui::runtime::PreferencesMutation& mutate) override;
  void UseBundle(const std::string& id) override;
  void UseRecommendedBundle() override;

 private:
  // App::Windows calls SelectionBar, SelectionPopup, ClipboardPreview and ConsentWindow, which are
  // private to keep them out of the views' reach.
  friend class App;
  // The update lock of the "(lock)" operations.
  bool Locked() const;
  std::string Version() const;
  // The App's side of the settings road and the other controllers, made on first use.
  bootstrap::PreferenceHooks& PreferenceHooks();
  VocabularyEditHooks& VocabularyHooks();
  // The type is qualified because the method has the same name and hides it inside the class. The
  // same holds for the other hooks and for Guide.
  bootstrap::PermissionRequestHooks& PermissionRequestHooks();
  bool HasClipboard() const;
  void ConfigureClipboard(const application::ClipboardPreferences& previous);
  void RegisterClipboardShortcut();
  void SetCloudModel(const std::string& model);
  bool OpenGuide(const std::string& pane);
  bool ShowGuide(const std::string& pane, const std::string& dragData);
  // The coordinator's rewriter and the cloud actions, with the cloud's status mirrored in State.
  std::shared_ptr<ports::Rewriter> Rewriter();
  // A plain pointer that lends the object: cloud_ keeps ownership, so a caller must not delete it
  // or hold it longer than these actions live.
  CloudActions* Cloud();
  // The input method's setup; none without an input method.
  InputMethodSetup* Ime();
  void ArmImeCancel();
  void UpdateInputMethodAutomatically();
  // The clipboard history: its services, its controller and its consent step.
  void StartClipboard();
  // The quit steps: the history's watcher and workers end; the selection watch and the guide stop.
  void StopClipboard();
  void StopSelectionWatch();
  // A dictation's commit result: one that was only copied becomes a history entry.
  void RecordClipboardDictation(const contracts::Event& event);
  void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Returned by value, unlike the preference, vocabulary and permission hooks, which are
  // references to hooks stored here.
  bootstrap::ClipboardHooks ClipboardHooks();
  ClipboardConsentHooks ConsentHooks();
  bootstrap::Guide* Guide();
  // The selection menu's watch, bar and popups.
  SelectionController* Selection();
  // Takes the old and the new setting together, so a real change can be told from a repeat of the
  // same value.
  void SyncSelectionWatch(bool was, bool on);
  // The selection bar while it is open.
  std::shared_ptr<platform::app::Window> SelectionBar() const { return bar_; }
  // The selection menu's newest popup and the history's hover preview while they are open.
  std::shared_ptr<platform::app::Window> SelectionPopup() const {
    // A map is ordered by key, so rbegin is the highest number: with popups 3 and 5 open it gives
    // 5. That is the newest as long as numbers are handed out in rising order. The empty test
    // comes first because rbegin of an empty map must not be dereferenced.
    return popups_.empty() ? nullptr : popups_.rbegin()->second;
  }
  // Null while no preview is open; App::Windows leaves null windows out of its map.
  std::shared_ptr<platform::app::Window> ClipboardPreview() const { return preview_; }
  std::shared_ptr<platform::app::Window> ConsentWindow() const { return consent_window_; }
  // Posts to the UI thread while these actions live.
  std::function<void(std::function<void()>)> Poster();

  App& app_;
  // Empty until first use. The accessor returns a reference into the optional, so resetting it
  // would leave earlier callers with a dangling reference.
  std::optional<bootstrap::PreferenceHooks> prefs_;
  std::optional<VocabularyEditHooks> vocab_;
  std::optional<bootstrap::PermissionRequestHooks> permissions_;
  std::shared_ptr<PolishRouter> router_;
  std::unique_ptr<CloudActions> cloud_;
  std::unique_ptr<InputMethodSetup> ime_;
  std::shared_ptr<platform::ClipboardService> clip_service_;
  std::shared_ptr<platform::desktop::Desktop> desktop_;
  std::shared_ptr<platform::desktop::Keyboard> keyboard_;
  std::shared_ptr<platform::desktop::Hotkeys> hotkeys_;
  // Shared with the windowing code, so a window may outlive its pointer here. A null pointer
  // stands for a window that isn't open.
  std::shared_ptr<platform::app::Window> preview_, consent_window_, guide_window_, bar_;
  // Keyed by number, since several popups can be open at once and SelectionPopup depends on the
  // order of the keys.
  std::map<int, std::shared_ptr<platform::app::Window>> popups_;
  int next_popup_ = 0;
  std::mutex anchor_mu_;
  bool anchor_known_ = false;
  bool watching_ = false;
  std::mutex timers_mu_;
  // Each timer is owned by its entry, so erasing the entry destroys the timer.
  std::vector<std::pair<support::TimePoint, std::unique_ptr<support::Timer>>> timers_;
  // Last: they go first, while the services they use are still there.
  std::unique_ptr<ClipboardConsent> consent_;
  std::unique_ptr<ClipboardController> clipboard_;
  std::unique_ptr<bootstrap::Guide> guide_;
  // Declared before selection_, and so destroyed after it: the controller never outlives these
  // views.
  std::optional<ui::app::SelectionViews> selection_views_;
  std::unique_ptr<SelectionController> selection_;
  // Members are destroyed in reverse order, so this one goes before the controllers above. A
  // weak_ptr taken from it has expired by the time they are torn down, while a shared_ptr copy
  // would keep it alive and hide that. New members belong above this line.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovami::bootstrap
