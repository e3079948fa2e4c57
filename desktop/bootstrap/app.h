// The application hub: built by `New` before the message loop runs, started by `Ready` on the
// UI thread. It owns the one UI queue, the one interface State, the preferences snapshot the
// worker threads read, the framework and its windows, and the account side (`account.h`: the
// account commands and their results in State.Account, account maintenance, the usage upload
// schedule and the product notifications), which it forwards to. Everything runs on the UI
// thread except the tasks, which only post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/application/preferences.h"
#include "core/domain/usage.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "core/application/coordinator.h"
#include "core/application/edit_tracker.h"
#include "core/application/history.h"
#include "desktop/bootstrap/account.h"
#include "desktop/bootstrap/diagnostics_export.h"
#include "desktop/bootstrap/dictation/apply.h"
#include "desktop/bootstrap/dictation/hold_keys_shell.h"
#include "desktop/bootstrap/dictation/keyboard_wiring.h"
#include "desktop/bootstrap/dictation/learning_notice.h"
#include "desktop/bootstrap/dictation/model_activation.h"
#include "desktop/bootstrap/harness/harness.h"
#include "desktop/bootstrap/level_monitor.h"
#include "desktop/bootstrap/permissions.h"
#include "desktop/bootstrap/platform.h"
#include "desktop/bootstrap/shell.h"
#include "desktop/bootstrap/snapshot.h"
#include "desktop/bootstrap/update_reminders.h"
#include "desktop/bootstrap/update_side.h"
#include "desktop/bootstrap/uiqueue/ui_queue.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/infrastructure/vocabulary/store.h"
#include "models/catalog.h"
#include "desktop/ui/shared/runtime/state.h"
#include "desktop/ui/shared/runtime/runtime.h"
#include "platform/app/app.h"
#include "platform/http_client.h"
#include "platform/notifications.h"
#include "platform/sound.h"

namespace tovami::diagnostics {
class Recorder;
}
namespace tovami::bootstrap {
class DiagnosticsPort;
class ShellActions;
}
namespace tovami::provision {
class Store;
}
namespace tovami::platform::x11 {
class X11Clipboard;
}
namespace tovami::modelruntime {
class Manager;
}
namespace tovami::rewriting {
class Service;
}
namespace tovami::keyboardmodel {
class Service;
}
namespace tovami::cloudpolish {
class Service;
}
namespace tovami::audio {
class Microphone;
}
namespace tovami::tsf {
class IME;
}
namespace tovami::platform::app {
class Tray;
}
namespace tovami::platform::desktop {
class Hotkeys;
}

namespace tovami::bootstrap {

// The candidate ranker's model in the catalogue.
inline constexpr const char* kKeyboardRanker = "zindrel-4m-int8";
// The issuer of the cloud provider's account sign-in.
inline constexpr const char* kCloudIssuer = "https://auth.openai.com";
// The recorder's files are cut at 2 MiB.
inline constexpr std::int64_t kDiagnosticsFileBytes = 2 * 1024 * 1024;

// What `New` reads besides the options; tests replace them.
struct Sources {
  std::string_view Profile;  // the embedded deployment profile when empty
  std::string_view Catalog;  // the embedded model catalogue when empty
  std::function<support::Err()> Fonts;  // the interface fonts' registration
  std::function<support::Result<std::unique_ptr<platform::app::Application>>(platform::app::AppOptions)> Framework;
  std::optional<bool> Production;     // the run's kind; ProductionRun() when absent
  std::shared_ptr<bootstrap::Platform> System;  // the Linux platform when absent
  // Recognition without a model and targets without a desktop (tests); the model runtime and
  // the platform's targets when absent.
  std::shared_ptr<ports::RecognizerFactory> Recognizers;
  std::shared_ptr<ports::TargetProvider> Targets;
  std::shared_ptr<ports::InputTarget> Input;
  std::optional<unsigned> Processors;  // the logical processors; the machine's when absent
  // ime57: the text service clients' install root; the product's own when empty (tests only).
  std::string InputMethodRoot;
};

class App : public ports::Diagnostics, public UpdateHooks {
 public:
  // The whole program: the steps of start-up before the loop; see app_new.cpp.
  static support::Result<std::unique_ptr<App>> New(Options options, Sources sources = {});
  // An App over given parts without the services `New` builds (the account and shell tests).
  App(AppOptions options, AppParts parts, application::Preferences preferences);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The one UI queue: `Post` from any thread; `PostWait` only off the UI thread.
  void Post(std::function<void()> fn);
  bool PostWait(std::function<void()> fn);
  UiThreadQueue& Queue() { return queue_; }
  bootstrap::State& State() { return state_; }
  PreferencesSnapshot& Snapshot() { return snapshot_; }
  // The coordinator's diagnostics; nothing without a recorder. Any thread.
  void Observe(const ports::Diagnostic& diagnostic) override;
  // The input route of a new dictation (the coordinator's mode selector). Any thread.
  domain::InputMode DictationMode();
  application::Coordinator* Coordinator() { return core_.get(); }
  bootstrap::Platform* Platform() { return platform_.get(); }
  audio::Microphone* Microphone() { return mic_.get(); }
  // Writes an event with the failure's code; nothing without a recorder. Any thread.
  void Record(const std::string& event, const support::Err& err = nullptr) override;
  bool SavePreferences(const application::Preferences& prefs) override;

  // Life on the framework (UI thread unless said otherwise).
  // Takes the instance lock ("Tovami is already running" when another instance has it), then
  // Start and the main loop until the program quits. Diagnostics are closed on every way out.
  support::Err Run();
  // After Run: another instance was running, and was asked to bring its window forward.
  bool AlreadyRunning() const { return already_running_; }
  void Start();
  void Ready();
  void CloseDiagnostics();
  // What `New` and `Ready` did, in order, for tests.
  const std::vector<std::string>& Steps() const { return steps_; }
  int RepairedPreferences() const { return repaired_preferences_; }
  // Stored data found damaged, unreadable or sealed with another key: recorded as its event
  // once the recorder is open, and told to the user once by a system notification (and on
  // standard error) with where the old file is. Any thread before `Ready`, the UI thread after.
  struct DataNotice {
    std::string Event;     // the diagnostics event
    support::Err Failure;  // why; recorded by its code
    std::string Message;   // the catalogue key of the text, whose "{path}" is `Path`
    std::string Path;
  };
  void NoteData(DataNotice notice);
  const std::vector<DataNotice>& DataNotices() const { return data_notices_; }
  const std::string& DataDir() const { return options_.DataDir; }
  const Options& Opts() const { return opts_; }
  const std::string& AppName() const { return app_name_; }
  const center::Profile& Profile() const { return options_.Profile; }

  // Start-up steps of dictation (app_dictation.cpp), the actions (app_actions.cpp) and
  // permissions (app_permissions.cpp).
  void SubscribeCoordinator();
  support::Err StartHarness();
  void StartStatusListeners();
  void StopPolish();
  void StopDictation();
  void RefreshPermissions();
  void StartPermissionPoll();
  void StopPermissionPoll();
  void RefreshDevicesAsync();
  void StartInputMethod();
  void LoadVocabulary(bool create);
  void StartUpdates(bool withSource);
  void StartHoldKey();
  void StopHoldKey();
  void SyncSelectionWatch(bool was, bool on);
  void StopSelectionWatch();
  void StartClipboard();
  std::vector<ui::runtime::Bundle> Bundles();
  void ActivateModel(const support::Context& ctx, const std::string& override, bool download);
  // Stops the running model activation, if any.
  void CancelModel();
  // On a resource task: removes what a broken download left, then offers the download anew.
  void DiscardModelDownload(const std::string& override);
  void ShowWhatsNew() { update_.ShowWhatsNew(); }
  void PresentSettingsAfterLaunch();
  // The harness's replacements: scripted audio, the gated finalizer, the counting targets.
  void WrapForHarness();
  // The coordinator's rewrite router, edit learning and recalled entries.
  std::shared_ptr<ports::Rewriter> Rewriter();
  bool Learning();
  void LearnEdit(const application::EditReport& report);
  void Recalled(std::vector<domain::Replacement> entries);
  // A failed cloud model listing.
  void RecordCloudModelFailure(const std::string& code, int status);
  // The ToggleDictation action (the text service's dictation key).
  void ToggleDictation();
  bootstrap::PermissionHooks PermissionHooks();
  void RefreshInputMethod();
  void RefreshHoldConsent(const Consent& previousInputMonitoring);
  void UpdateInputMethodAutomatically();
  void ConfigureKeyboardRanking();
  void QueueKeyboardVocabulary(const std::vector<vocabulary::Entry>& entries);
  void ClearHold();
  void CancelDictation();
  void StopMonitor();
  void ResetMicrophone();
  // True while an update is being put in place: no resource work starts then.
  std::function<bool()> resourcesHeld;

  // What the update policy and reminders need of the shell (app_coordinator.cpp).
  Grant TryMaintenance() override;
  bool Busy() override { return UpdateBusy(); }
  bool CheckUpdates() override { return state_.Preferences.CheckUpdates; }
  bool AutoInstallUpdates() override { return state_.Preferences.AutoInstallUpdates; }
  void SettleEdits() override;
  void WaitEditWorkers() override;
  void CloseForRestart() override;
  bool AllowPrereleases() override { return state_.Preferences.AllowPrereleaseUpdates; }
  bool Onboarded() override { return state_.Preferences.OnboardingCompleted && !onboarding_; }
  std::string Text(const std::string& key) override { return ShellText(state_.Preferences.UILanguage, key); }
  bool OpenReminderWindow() override;
  void CloseReminderWindow() override;
  void OpenUpdate() override;
  bool MayAskPermission() override { return !opts_.Offline && opts_.E2EControl.empty() && options_.Standard; }
  // A live dictation, resource work, the hold key down, the input method busy, a model or the
  // local rewriter loading: an update must wait.
  bool UpdateBusy();

  // The user's diagnostics export through the save dialog (the ExportDiagnostics action).
  void ExportDiagnostics();

  // Resource work (model downloads, device resets) on a task of its own, counted while it runs.
  void RunResource(std::function<void()> task);
  std::int64_t ResourceJobs() const { return resource_jobs_.load(); }
  // Done once the program quits: long work started by the App ends with it.
  support::Context StopContext() const { return stop_.first; }
  // Drops a pending hold, cancels the live dictation, stops the level monitor and resets the
  // microphone (after suspend, screen lock or a withdrawn microphone consent).
  void ResetCapture();

  // For a host that embeds the shell: run on the UI thread and wait.
  void OpenSettingsAndWait() { app_->RunOnMain([this] { OpenSettings(); }); }
  void OpenOnboardingAndWait() { app_->RunOnMain([this] { OpenOnboarding(); }); }
  void Update(const std::function<void(bootstrap::State&)>& mutate) {
    app_->RunOnMain([&] {
      mutate(state_);
      Invalidate();
    });
  }

  // Windows.
  void Track(const std::shared_ptr<platform::app::Window>& window, View view, std::function<void()> on_close);
  void Invalidate() override;
  void CreateTray();
  void UpdateTray();
  void TogglePanel();
  void ShowTrayHint();
  void CloseTrayHint();
  // The hint's message, which also names its window.
  std::string TrayHintText() const;
  void CreateOverlay();
  void PositionOverlay();
  void OpenSettings();
  void OpenOnboarding();
  void OpenFeedback();
  void RevealWindow();
  void UpdateLanguage();
  std::map<std::string, std::shared_ptr<platform::app::Window>> Windows();
  int PanelHeight();

  // Dictation state as far as the windows follow it ("capturing" shows the badge).
  void SetDictationState(const std::string& state);
  void PlayCue(bool start);

  platform::app::Application& Framework() { return *app_; }
  application::Preferences& Preferences() { return state_.Preferences; }
  bool TrayHintBelow() const { return tray_hint_below_; }
  std::uint64_t ImeSetupGeneration() const { return ime_setup_generation_; }
  std::function<void()> imeSetupCancel;
  // Counts of what the shell did, for tests.
  int TrayIconDraws() const { return tray_draws_; }
  account::Service* Accounts() { return account_.Accounts(); }
  support::Clock& Clock() { return clock_; }

  // At the end of `Ready`, in this order: pending update action, then the account side's start
  // (notifications, usage upload, maintenance).
  void StartServices();
  // The framework's quit: schedules end, running work is cancelled.
  void Quit();

  // The account side (account.h), forwarded.
  AccountSide& Account() { return account_; }
  void SignIn(bool share_usage) { account_.SignIn(share_usage); }
  void CancelSignIn() { account_.CancelSignIn(); }
  void RefreshAccount() { account_.RefreshAccount(); }
  void SignOut() { account_.SignOut(); }
  void JoinHostedSyncWaitlist() { account_.JoinHostedSyncWaitlist(); }
  void CheckStoredAccount() { account_.CheckStoredAccount(); }
  void SetUsageSharing(bool on) { account_.SetUsageSharing(on); }
  void RefreshAccount(bool background) { account_.RefreshAccount(background); }
  void MaintainAccount(support::WallTime now) { account_.MaintainAccount(now); }
  static bool AccountRetryable(const support::Err& err) { return AccountSide::AccountRetryable(err); }
  using MaintenanceView = AccountSide::MaintenanceView;
  const MaintenanceView& Maintenance() const { return account_.Maintenance(); }
  void RecordUsageUpload(support::WallTime now, const std::optional<domain::Usage>& usage) {
    account_.RecordUsageUpload(now, usage);
  }
  void FlushUsageUpload(support::WallTime now) { account_.FlushUsageUpload(now); }
  using UsageUploadView = AccountSide::UsageUploadView;
  UsageUploadView UsageUpload() const { return account_.UsageUpload(); }
  void StartProductNotifications() { account_.StartProductNotifications(); }
  void ConfigureProductNotifications() override { account_.ConfigureProductNotifications(); }
  void ProductNotificationAction(const std::string& id, const std::string& action) override {
    account_.ProductNotificationAction(id, action);
  }
  productnotifications::Service* ProductNotifications() { return account_.ProductNotifications(); }
  const std::vector<std::pair<std::string, std::string>>& PendingProductActions() const {
    return account_.PendingProductActions();
  }

  // The update reminders' router, once the update machinery exists.
  void SetUpdateAction(std::function<void(const std::string&, const std::string&)> fn) {
    parts_.UpdateAction = std::move(fn);
  }
  // The one router of system-notification actions.
  void NotificationAction(const std::string& id, const std::string& action);
  bool NotificationLaunch() const { return notification_launch_; }
  const std::pair<std::string, std::string>& PendingUpdateAction() const { return pending_update_; }

  // wireact: the windows' operations and the Store the views receive (app_actions.cpp).
  ui::runtime::Actions& Actions();
  ui::runtime::Store Store();
  // wiredict: dictation in the shell (app_dictation.cpp).
  // A coordinator event into bootstrap::State, on the UI thread.
  void Apply(const contracts::Event& event);
  // Restarts the local rewrite and candidate ranker services on a task of their own.
  void StartPolish(bool download);
  void ApplyModel(const ModelStatus& status);
  void ApplyPolish(const ServiceStatus& status);
  bool EscapeActive() const { return events_ && events_->EscapeActive(); }
  harness::Harness* Harness() { return harness_.get(); }
  bootstrap::HoldKeys* HoldKeys() { return holds_.get(); }
  bootstrap::EditLearning* EditLearning() { return learning_.get(); }
  bootstrap::KeyboardVocabulary* KeyboardVocabulary() { return keyboard_vocabulary_.get(); }
  // shell43: the update machinery, notification actions, the final quit, what's new, the scene peek.
  // The update machinery `Ready` composes (update_side.h), forwarded: none before it; the policy
  // and reminders only with a source. Its `updater` is the program's; `Ready` makes the build's
  // own when none was given.
  bootstrap::UpdateSide& UpdateMachinery() { return update_; }
  bootstrap::Updates* Updates() { return update_.Updates(); }
  bootstrap::UpdatePolicy* UpdatePolicy() { return update_.UpdatePolicy(); }
  bootstrap::UpdateReminders* UpdateReminders() { return update_.UpdateReminders(); }
  // An update is being put in place, or the machinery is blocked: no resource work starts.
  bool UpdateApplying() { return update_.UpdateApplying(); }
  // The RestartToUpdate action.
  void RestartUpdate() { update_.RestartUpdate(); }
  void CloseReminder() override { update_.CloseReminder(); }
  void RemindStep(support::WallTime now) override { update_.RemindStep(now); }
  std::int64_t RunningResourceJobs() override { return resource_jobs_.load(); }
  // The system notifications and their actions (`Start`); no session bus, no notifications.
  void StartNotifications();
  // Registers a final-quit listener; `QuitSteps` lists the names of those that ran, in order.
  void OnQuit(const char* name, std::function<void()> fn) override;
  void OnBeforeQuit(std::function<bool()> fn) override;
  void OnActivated(std::function<void(bool)> fn) override;
  const std::vector<std::string>& QuitSteps() const { return quit_steps_; }
  void CloseInputMethod();
  // Closes the clipboard window, runs `clipboardStop` (set by the clipboard start-up), then
  // hands what the program's clipboards still own on, telling the user when nothing took it.
  void StopClipboard();
  std::function<void()> clipboardStop;
  // The ShowWhatsNew and DismissWhatsNew actions.
  void ShowWhatsNewSlides() { update_.ShowWhatsNewSlides(); }
  void DismissWhatsNew() { update_.DismissWhatsNew(); }
  // Asks for the scene of the application in front (the tray panel opens); answers land in
  // bootstrap::State.SceneTarget. `scenePeek` replaces the text targets' peek (tests).
  void PeekScene();
  std::uint64_t SceneSeq() const { return scene_seq_; }
  // Scene answers handled so far, current or overtaken (tests).
  int SceneAnswers() const { return scene_answers_; }
  std::function<support::Result<contracts::TargetSnapshot>(const support::Context&, std::uint64_t)> scenePeek;

 private:
  // Runs `fn` on a task of its own; tasks are waited for at destruction.
  void Spawn(std::function<void()> fn);

  // The shell's side of start-up and windows.
  bool HarnessOrSkip() const { return !opts_.E2EControl.empty() || opts_.SkipOnboarding; }
  void CancelImeSetup();
  std::string Text(std::string_view key) const { return ShellText(state_.Preferences.UILanguage, key); }
  void Step(const char* name) { steps_.push_back(name); }
  // A task waited for at destruction.
  void SpawnJoined(std::function<void()> fn) { Spawn(std::move(fn)); }

  AppOptions options_;
  AppParts parts_;
  support::Clock& clock_;
  UiThreadQueue queue_;
  bootstrap::State state_;
  PreferencesSnapshot snapshot_;

  Options opts_;
  std::string version_;
  std::unique_ptr<DiagnosticExport> exports_;
  std::atomic<std::int64_t> resource_jobs_{0};
  std::pair<support::Context, support::CancelFunc> stop_ = support::WithCancel(support::Context::Background());
  std::string app_name_;
  int repaired_preferences_ = 0;
  std::optional<settings::Store> pref_store_;
  std::vector<DataNotice> data_notices_;
  std::size_t data_told_ = 0;   // notices already recorded and shown
  bool data_ready_ = false;     // the recorder has been opened (or failed to), notices go out
  bool usage_kept_ = false;     // a damaged usage file that could not be set aside: not saved over
  void TellData();
  std::vector<std::string> steps_;
  // The recorder's side of the shell (any thread); none in the account side alone.
  std::unique_ptr<DiagnosticsPort> diag_;
  std::unique_ptr<DialogChooser> chooser_;

  // The services `New` builds; the coordinator last, so it goes first.
  std::shared_ptr<bootstrap::Platform> platform_;
  std::optional<models::Catalog> catalog_;
  std::unique_ptr<provision::Store> store_;
  std::shared_ptr<modelruntime::Manager> manager_;
  std::shared_ptr<rewriting::Service> rewriter_;
  std::shared_ptr<keyboardmodel::Service> keyboard_model_;
  std::shared_ptr<cloudpolish::Service> cloud_;
  std::shared_ptr<application::History> history_;
  std::shared_ptr<audio::Microphone> mic_;
  std::shared_ptr<windows::Targets> targets_;
  // The dictation's targets: the desktop's, or the harness's counting ones around them.
  std::shared_ptr<ports::TargetProvider> target_provider_;
  std::shared_ptr<ports::InputTarget> input_;
  std::unique_ptr<tsf::IME> ime_;
  std::shared_ptr<ports::AudioCapture> audio_;
  std::shared_ptr<ports::Finalizer> finalizer_;
  std::shared_ptr<application::EditTracker> edits_;
  std::optional<domain::InputMode> harness_mode_;  // the harness's "set-mode", when stored
  std::unique_ptr<application::Coordinator> core_;
  std::unique_ptr<PermissionPoll> poll_;
  std::unique_ptr<LevelMonitor> monitor_;
  std::unique_ptr<platform::app::Application> app_;
  std::unique_ptr<platform::app::Tray> tray_;
  bool badge_drawn_ = false;
  int tray_draws_ = 0;
  std::string dictation_ = "idle";
  std::shared_ptr<platform::app::Window> panel_, tray_hint_, overlay_, settings_, onboarding_, feedback_, clipboard_,
      reminder_;
  std::map<platform::app::Window*, View> views_;
  bool tray_hint_below_ = false;
  std::uint64_t ime_setup_generation_ = 0;
  std::shared_ptr<const platform::Sound> start_cue_, stop_cue_;
  std::unique_ptr<platform::SoundPlayer> player_;

  std::mutex model_cancel_mu_;
  std::optional<support::CancelFunc> model_cancel_;
  std::pair<std::string, std::string> pending_update_;
  bool notification_launch_ = false;

  // The account side over the App's state, queue and tasks.
  class AccountPort : public AccountHooks {
   public:
    explicit AccountPort(App& app) : app_(app) {}
    void Post(std::function<void()> fn) override { app_.Post(std::move(fn)); }
    void Spawn(std::function<void()> fn) override { app_.Spawn(std::move(fn)); }
    bool SavePreferences(const application::Preferences& prefs) override { return app_.SavePreferences(prefs); }
    void Record(const std::string& event, const support::Err& err) override { app_.Record(event, err); }

   private:
    App& app_;
  };
  AccountPort account_port_{*this};
  AccountSide account_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;

  // wireact: the windows' operations; shared so the App's destructor needs no complete type.
  std::shared_ptr<ShellActions> actions_;
  bool already_running_ = false;
  friend class ShellActions;
  // wiredict: dictation in the shell. Declared last, so they go first; `TeardownDictation` runs
  // first in the destructor.
  void NewDictation();
  void TeardownDictation();
  domain::LocalTime LocalNow() const;
  std::unique_ptr<harness::Harness> harness_;
  std::unique_ptr<DictationEvents> events_;
  std::unique_ptr<PolishStarter> polish_;
  std::unique_ptr<bootstrap::HoldKeys> holds_;
  std::unique_ptr<bootstrap::KeyboardVocabulary> keyboard_vocabulary_;
  std::unique_ptr<bootstrap::EditLearning> learning_;
  std::shared_ptr<platform::desktop::Hotkeys> hotkeys_;  // opened on first use
  // The X11 clipboards the App opened (the paste's and the history's), closed at quit.
  std::vector<std::shared_ptr<platform::x11::X11Clipboard>> x11_clipboards_;
  DefaultChoice recommended_;
  std::function<void()> unsubscribe_session_, unsubscribe_apply_, unsubscribe_harness_;
  // shell43: the update machinery and the gate its tasks post through.
  struct PostGate {
    std::mutex mu;
    App* app = nullptr;
  };
  // Closed first when the App goes: tasks and listeners that outlive it post nothing.
  struct GateClose {
    std::shared_ptr<PostGate> gate = std::make_shared<PostGate>();
    GateClose() = default;
    GateClose(const GateClose&) = delete;
    GateClose& operator=(const GateClose&) = delete;
    ~GateClose() {
      std::lock_guard lock(gate->mu);
      gate->app = nullptr;
    }
  };
  PostFunc GatedPost() override;
  bootstrap::UpdateSide update_{state_, parts_, options_, opts_.DataDir, version_, clock_, *this};
  std::uint64_t scene_seq_ = 0;
  int scene_answers_ = 0;
  std::vector<std::string> quit_steps_;
  GateClose gate_;
  // shutdown: the model and polish status records, nothing while the recorder is closed.
  bootstrap::StatusRecord StatusRecord();
};

// 16 lower-case hexadecimal digits from 8 secure random bytes: dictation and meter identities.
std::string NewId();

// The shell's life and windows are the App's.
using Shell = App;

// `New`, then `Run`; the entry reports what they return.
support::Result<std::unique_ptr<App>> New(Options options);

}  // namespace tovami::bootstrap
