// The windows' operations: each one a call of the App or of one of its controllers.
#include "desktop/bootstrap/shell_actions.h"

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/infrastructure/diagnostics/entry.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/clipboardhistory/store.h"
#include "desktop/infrastructure/windows/history_target.h"
#include "desktop/ui/app/app.h"
#include "desktop/ui/shared/copy/keys.h"
#include "platform/app/app.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/hotkeys.h"
#include "platform/desktop/keyboard.h"
#include "platform/stored_files.h"
#include "platform/x11/x11_clipboard.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/infrastructure/fcitx/addon.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/updatestate/store.h"

namespace tovami::bootstrap {

namespace {
// The two rectangle types differ only in their field names; these keep position and size in the
// same order.
ScreenRect ScreenOf(const platform::app::Rect& r) { return {r.X, r.Y, r.W, r.H}; }
platform::app::Rect RectOf(const ScreenRect& r) { return {r.x, r.y, r.width, r.height}; }
}  // namespace

ShellActions::ShellActions(App& app) : app_(app) {}
// Turns `alive_` off first: from then on closures from Poster do nothing and the hooks no longer
// call Close on windows. Timers, windows and controllers follow, and the callbacks left in the App
// are cleared because they hold `this`.
ShellActions::~ShellActions() {
  *alive_ = false;
  {
    // The same lock PostAfter takes when it adds to the list.
    std::lock_guard lock(timers_mu_);
    for (auto& t : timers_) t.second->Stop();
  }
  // The framework is gone by now: the windows are let go without a call.
  preview_ = consent_window_ = guide_window_ = bar_ = nullptr;
  popups_.clear();
  // The watch ends before the controller that its callback leads to is destroyed.
  if (watching_ && app_.platform_) app_.platform_->StopSelectionWatch();
  selection_.reset();
  guide_.reset();
  clipboard_.reset();
  consent_.reset();
  // The shortcut set is shared with the App, so letting go of it here would not remove the entry;
  // it has to be unregistered by name.
  if (hotkeys_) hotkeys_->Unregister("clipboard");
  hotkeys_.reset();
  app_.clipboardStop = nullptr;
  if (cloud_) cloud_->Stop();
  if (ime_) ime_->Stop();
  app_.imeSetupCancel = nullptr;
}

// Wraps a call so that it runs on the UI thread and only while this object lives. The weak pointer
// covers the time after destruction, the flag the time during it.
std::function<void(std::function<void()>)> ShellActions::Poster() {
  return [&a = app_, alive = std::weak_ptr<bool>(alive_)](std::function<void()> fn) {
    a.Post([alive, fn = std::move(fn)] {
      if (auto live = alive.lock(); live && *live) fn();
    });
  };
}

// The common gate for changes to models, the input method and the clipboard: closed while an
// update is applied, by either source, or while resources are held. An absent hook does not close
// it.
bool ShellActions::Locked() const {
  return app_.UpdateApplying() || (app_.parts_.UpdateApplying && app_.parts_.UpdateApplying()) ||
         (app_.resourcesHeld && app_.resourcesHeld());
}

// The version set on the App wins over the built-in one.
std::string ShellActions::Version() const { return app_.version_.empty() ? std::string(kAppVersion) : app_.version_; }

// Built at the first call and then returned by reference, so every settings operation shares one
// set. Parts of the App that may be absent are tested when a hook runs, not here.
bootstrap::PreferenceHooks& ShellActions::PreferenceHooks() {
  if (prefs_) return *prefs_;
  prefs_.emplace();
  bootstrap::PreferenceHooks& h = *prefs_;
  App& a = app_;
  h.state = &a.state_;
  // Narrower than `updateGate`: held resources do not count here.
  h.updateApplying = [&a] {
    return (a.UpdatePolicy() && a.UpdatePolicy()->UpdateApplying()) ||
           (a.parts_.UpdateApplying && a.parts_.UpdateApplying());
  };
  h.updateGate = [this] { return Locked(); };
  h.savePreferences = [&a](const application::Preferences& p) { return a.SavePreferences(p); };
  h.updateLanguage = [&a] {
    if (a.app_) a.UpdateLanguage();
  };
  h.hasClipboard = [this] { return HasClipboard(); };
  h.configureClipboard = [this](const application::ClipboardPreferences& previous) { ConfigureClipboard(previous); };
  h.registerClipboardShortcut = [this] { RegisterClipboardShortcut(); };
  // Without a platform application the request is ignored. A failure is recorded and not returned,
  // so the settings change itself stands.
  h.setLaunchAtLogin = [&a](bool on) {
    if (!a.app_) return;
    if (auto err = a.app_->SetLaunchAtLogin(on)) a.Record("launch_at_login", err);
  };
  h.selectMicrophone = [&a](const std::string& id) {
    if (a.mic_) a.mic_->Select(id);
  };
  h.monitorRunning = [&a] { return a.monitor_ && a.monitor_->Running(); };
  h.stopMonitor = [&a] { a.StopMonitor(); };
  h.startMonitor = [this] { StartLevelMonitor(); };
  h.setGain = [&a](int db) {
    if (a.mic_) a.mic_->SetGain(db);
  };
  h.hasInputMethod = [&a] { return a.ime_ != nullptr; };
  // No input method counts as success, so keyboard settings can be changed without one.
  h.applyKeyboard = [&a](const application::KeyboardPreferences& k, const application::HoldKey& key) -> support::Err {
    if (!a.ime_) return nullptr;
    return a.ime_->ApplyKeyboard(k, key);
  };
  h.record = [&a](const std::string& e, const support::Err& f) { a.Record(e, f); };
  h.configureKeyboardRanking = [&a] { a.ConfigureKeyboardRanking(); };
  h.startPolish = [&a](bool download) { a.StartPolish(download); };
  h.setCloudModel = [this](const std::string& model) { SetCloudModel(model); };
  h.setCloudReasoning = [&a](bool on) {
    if (a.cloud_) a.cloud_->SetReasoningFallback(on);
  };
  h.clearHistory = [&a] {
    if (a.history_) a.history_->Clear();
  };
  h.closeUpdateReminder = [&a] { a.CloseReminder(); };
  h.removeUpdateNotification = [&a] {
    if (a.UpdateReminders()) a.UpdateReminders()->ClearNotification();
  };
  h.setPrereleases = [&a](bool on) {
    if (a.Updates()) a.Updates()->SetPrereleases(on);
  };
  h.hasUpdateScheduler = [&a] { return a.Updates() != nullptr; };
  // This hook and the next two use the scheduler without testing for it; ask `hasUpdateScheduler`
  // first.
  h.schedulerPreferences = [&a](bool check, bool install) { a.Updates()->Preferences(check, install); };
  h.checkDue = [&a] { return a.Updates()->Due(a.clock_.WallNow()); };
  h.startCheck = [&a](bool manual) { a.Updates()->Check(a.clock_.WallNow(), manual); };
  h.hasUpdatePolicy = [&a] { return a.UpdatePolicy() != nullptr; };
  // Clears the dismissed mark of the reminder stored under `key`. It needs an update policy, which
  // `hasUpdatePolicy` tells.
  h.saveReminder = [&a](const std::string& key) {
    if (auto err = a.UpdatePolicy()->SaveReminder(key, [](updatestate::Reminder& r) { r.Dismissed = false; }))
      a.Record("update_reminder_save", err);
  };
  h.syncSelectionWatch = [&a](bool was, bool on) { a.SyncSelectionWatch(was, on); };
  h.cancelDictation = [&a] { a.CancelDictation(); };
  h.startHoldKey = [&a] { a.StartHoldKey(); };
  h.invalidate = [&a] { a.Invalidate(); };
  h.openSettings = [&a] {
    if (a.app_) a.OpenSettings();
  };
  h.closeOnboarding = [&a] {
    if (a.onboarding_) a.onboarding_->Close();
  };
  h.showTrayHint = [&a] {
    if (a.app_) a.ShowTrayHint();
  };
  // Taken once, when the hooks are built; a later change of the App's version is not seen here.
  h.version = Version();
  h.activateModel = [&a](const std::string& bundle) {
    // The bundle name is copied into the job, and the stop context is asked for when the job runs.
    a.RunResource([&a, bundle] { a.ActivateModel(a.StopContext(), bundle, true); });
  };
  return h;
}

// True once StartClipboard has succeeded. Without a controller, most of the clipboard operations
// below do nothing.
bool ShellActions::HasClipboard() const { return clipboard_ != nullptr; }
void ShellActions::ConfigureClipboard(const application::ClipboardPreferences& previous) {
  if (clipboard_) clipboard_->ConfigureClipboard(previous);
}
// The shortcut belongs to the consent controller, which also handles its change in the settings.
void ShellActions::RegisterClipboardShortcut() {
  if (consent_) consent_->RegisterClipboardShortcut();
}
void ShellActions::SetCloudModel(const std::string& model) {
  if (app_.cloud_) app_.cloud_->SetModel(model);
}


// Dictation, devices, the level monitor.

void ShellActions::ToggleDictation() {
  app_.Record("dictation_toggle");
  app_.ToggleDictation();
}
void ShellActions::CancelDictation() {
  app_.Record("dictation_cancel");
  app_.CancelDictation();
}
// The running dictation is cancelled before the hold key is started again.
void ShellActions::RetryShortcutListener() {
  app_.CancelDictation();
  app_.StartHoldKey();
}
void ShellActions::StartLevelMonitor() {
  // The gate's state is passed on and the monitor decides what to do with it.
  if (app_.monitor_) app_.monitor_->Start(Locked());
}
void ShellActions::StopLevelMonitor() { app_.StopMonitor(); }
void ShellActions::RefreshDevices() {
  if (app_.platform_) app_.RefreshDevicesAsync();
}

// Model bundles and polish.

void ShellActions::UseBundle(const std::string& id) {
  if (Locked()) return;
  UpdatePreferences([&](application::Preferences& p) { p.ModelOverride = id; });
  App& a = app_;
  a.RunResource([&a, id] { a.ActivateModel(a.StopContext(), id, true); });
}
// An empty override stands for the recommended bundle.
void ShellActions::UseRecommendedBundle() { UseBundle(""); }
void ShellActions::RetryModel() { bootstrap::RetryModel(PreferenceHooks()); }
void ShellActions::CancelModel() { app_.CancelModel(); }
void ShellActions::DiscardModelDownload() {
  App& a = app_;
  const auto& model = a.state_.Model;
  // A model that is being provisioned or loaded is left alone, since its files are in use.
  if (Locked() || model.State == "provisioning" || model.State == "loading") return;
  // Copied before the job starts, so a later change of the preference does not alter which
  // download is discarded.
  const std::string id = a.state_.Preferences.ModelOverride;
  a.RunResource([&a, id] { a.DiscardModelDownload(id); });
}
void ShellActions::DownloadPolish() { app_.StartPolish(true); }
void ShellActions::RetryPolish() { DownloadPolish(); }

// Windows and the program.

void ShellActions::OpenSettings() {
  // The window operations need the platform application and do nothing without it.
  if (app_.app_) app_.OpenSettings();
}
void ShellActions::OpenFeedback() {
  if (app_.app_) app_.OpenFeedback();
}
void ShellActions::CloseTrayHint() {
  if (app_.app_) app_.CloseTrayHint();
}
void ShellActions::Quit() {
  if (app_.app_) app_.app_->Quit();
}
void ShellActions::ExportDiagnostics() { app_.ExportDiagnostics(); }
void ShellActions::ShowWhatsNew() { app_.ShowWhatsNewSlides(); }
void ShellActions::DismissWhatsNew() { app_.DismissWhatsNew(); }
void ShellActions::CompleteOnboarding() { bootstrap::CompleteOnboarding(PreferenceHooks()); }

// Settings.

void ShellActions::UpdatePreferences(const ui::runtime::PreferencesMutation& mutate) {
  // Settings changes made by this class go through the shared hooks, which save them and apply
  // their effects.
  bootstrap::UpdatePreferences(PreferenceHooks(), mutate);
}
void ShellActions::SetHoldKey(const application::HoldKey& key) {
  // The key setters pass the preferences of the snapshot along with the new key.
  bootstrap::SetHoldKey(PreferenceHooks(), app_.snapshot_.Preferences(), key);
}
void ShellActions::SetSecondHoldKey(const application::HoldKey& key) {
  bootstrap::SetSecondHoldKey(PreferenceHooks(), app_.snapshot_.Preferences(), key);
}
void ShellActions::SetTranslateKey(const application::HoldKey& key) {
  bootstrap::SetTranslateKey(PreferenceHooks(), app_.snapshot_.Preferences(), key);
}
void ShellActions::RecordShortcut(const std::string& owner) { bootstrap::RecordShortcut(PreferenceHooks(), owner); }
void ShellActions::ChooseScene(const domain::Scene& scene) { bootstrap::ChooseScene(PreferenceHooks(), scene.Text()); }

// Updates: nothing without the update machinery (no source in this run).

void ShellActions::CheckForUpdates() {
  // The last argument marks the check as asked for by the user.
  if (app_.Updates()) app_.Updates()->Check(app_.clock_.WallNow(), true);
}
void ShellActions::InstallUpdate() {
  if (app_.Updates()) app_.Updates()->Prepare(false);
}
void ShellActions::RestartToUpdate() { app_.RestartUpdate(); }
void ShellActions::CancelUpdateRestart() {
  if (app_.UpdatePolicy()) app_.UpdatePolicy()->CancelUpdateRestart();
}
// Without the reminder controller the window is simply closed, so its button still works.
// LaterUpdate does the same.
void ShellActions::DismissUpdateReminder() {
  if (app_.UpdateReminders()) app_.UpdateReminders()->DismissUpdateReminder();
  else app_.CloseReminderWindow();
}
void ShellActions::LaterUpdate() {
  if (app_.UpdateReminders()) app_.UpdateReminders()->LaterUpdate();
  else app_.CloseReminderWindow();
}
void ShellActions::OpenUpdate() { bootstrap::OpenUpdate(PreferenceHooks()); }

// The account.

void ShellActions::SignIn(bool shareUsage) { app_.SignIn(shareUsage); }
void ShellActions::CancelSignIn() { app_.CancelSignIn(); }
void ShellActions::RefreshAccount() { app_.RefreshAccount(); }
void ShellActions::SignOut() { app_.SignOut(); }
void ShellActions::JoinHostedSyncWaitlist() { app_.JoinHostedSyncWaitlist(); }
void ShellActions::CheckStoredAccount() { app_.CheckStoredAccount(); }
void ShellActions::SetUsageSharing(bool on) { app_.SetUsageSharing(on); }

// Vocabulary.

VocabularyEditHooks& ShellActions::VocabularyHooks() {
  if (vocab_) return *vocab_;
  vocab_.emplace();
  App& a = app_;
  vocab_->loadVocabulary = [&a](bool create) {
    a.LoadVocabulary(create);
    return a.snapshot_.Memory();
  };
  vocab_->store = [&a] { return a.snapshot_.Memory(); };
  // Assigning an empty value removes the notice of learned words.
  vocab_->dismissLearned = [&a] { a.state_.Learned = {}; };
  return *vocab_;
}
support::Err ShellActions::AddHotword(const std::string& text) { return bootstrap::AddHotword(VocabularyHooks(), text); }
support::Err ShellActions::AddReplacement(const std::string& from, const std::string& to) {
  return bootstrap::AddReplacement(VocabularyHooks(), from, to);
}
support::Err ShellActions::AddReplacementVariants(const std::vector<std::string>& variants, const std::string& to) {
  return bootstrap::AddReplacementVariants(VocabularyHooks(), variants, to);
}
support::Err ShellActions::SetKeyboardPinyin(const std::string& id, const std::string& term, const std::string& reading) {
  return bootstrap::SetKeyboardPinyin(VocabularyHooks(), id, term, reading);
}
void ShellActions::RemoveReplacement(const std::string& id) { bootstrap::RemoveReplacement(VocabularyHooks(), id); }
void ShellActions::UndoLearned(const std::string& id) { bootstrap::UndoLearned(VocabularyHooks(), id); }

// Permissions: a guide when one opens, else the platform's own request or pane.

bootstrap::PermissionRequestHooks& ShellActions::PermissionRequestHooks() {
  if (permissions_) return *permissions_;
  permissions_.emplace();
  bootstrap::PermissionRequestHooks& h = *permissions_;
  App& a = app_;
  h.openGuide = [this](const std::string& pane) { return OpenGuide(pane); };
  h.showGuide = [this](const std::string& pane, const std::string& drag) { return ShowGuide(pane, drag); };
  h.requestMicrophone = [&a] { a.platform_->RequestMicrophone(); };
  h.openMicrophoneSettings = [&a] { a.platform_->OpenMicrophoneSettings(); };
  h.requestAccessibility = [&a] { a.platform_->RequestAccessibility(); };
  h.openAccessibilitySettings = [&a] { a.platform_->OpenAccessibilitySettings(); };
  h.requestScreenRecording = [&a] { a.platform_->RequestScreenRecording(); };
  // The answer is copied into a string of its own for the hook's caller.
  h.screenRecording = [&a] { return std::string(a.platform_->ScreenRecording()); };
  h.appBundle = [&a] { return a.platform_->AppBundle(); };
  h.requestInputMonitoring = [&a] { a.platform_->RequestInputMonitoring(); };
  h.refreshPermissions = [&a] { a.RefreshPermissions(); };
  return h;
}
void ShellActions::RequestMicrophone() {
  if (app_.platform_) bootstrap::RequestMicrophone(PermissionRequestHooks());
}
void ShellActions::OpenMicrophoneSettings() {
  if (app_.platform_) bootstrap::OpenMicrophoneSettings(PermissionRequestHooks());
}
void ShellActions::RequestAccessibility() {
  if (app_.platform_) bootstrap::RequestAccessibility(PermissionRequestHooks());
}
void ShellActions::OpenAccessibilitySettings() {
  if (app_.platform_) bootstrap::OpenAccessibilitySettings(PermissionRequestHooks());
}
void ShellActions::RequestScreenRecording() {
  if (app_.platform_) bootstrap::RequestScreenRecording(PermissionRequestHooks());
}
void ShellActions::RequestInputMonitoring() {
  if (app_.platform_) bootstrap::RequestInputMonitoring(PermissionRequestHooks());
}
// False means that no guide was opened, either because none can be made or because the guide
// declined, and the caller then turns to the platform.
bool ShellActions::OpenGuide(const std::string& pane) {
  auto* g = Guide();
  return g && g->OpenGuide(pane);
}
bool ShellActions::ShowGuide(const std::string& pane, const std::string& dragData) {
  auto* g = Guide();
  return g && g->ShowGuide(pane, dragData);
}
void ShellActions::CloseGuide() {
  // Uses the member rather than Guide(), so that closing does not create a guide.
  if (guide_) guide_->CloseGuide(true);
}

// The permission guide: a hidden flyout at the tray that follows a system settings window.
bootstrap::Guide* ShellActions::Guide() {
  // Made on first use. With the application or the platform missing the result is null and nothing
  // is remembered, so a later call can still succeed.
  if (guide_ || !app_.app_ || !app_.platform_) return guide_.get();
  App& a = app_;
  GuideHooks h;
  h.state = &a.state_;
  h.post = Poster();
  h.hasTray = [&a] { return a.tray_ != nullptr; };
  h.appBundle = [&a] { return a.platform_->AppBundle(); };
  h.openGuidePane = [&a](const std::string& pane) { a.platform_->OpenGuidePane(pane); };
  // Asked on the follower's thread: the platform's answers, never State.
  auto platform = a.platform_;
  // Copies the platform's answer into the guide's own type, with the bounds converted to whole
  // numbers.
  h.settingsWindow = [platform] {
    const auto w = platform->SettingsWindow();
    return SystemSettingsWindow{w.Running, w.Visible, w.Frontmost,
                                ScreenRect{int(w.Bounds.x), int(w.Bounds.y), int(w.Bounds.width), int(w.Bounds.height)}};
  };
  // A plain pointer: the App owns the input method, which has to outlive the guide.
  tsf::IME* ime = a.ime_.get();
  // Tells whether the step the guide explains is done. For the keyboard either "installed" or
  // "selected" will do; the permissions need "granted"; an unknown pane is never ready.
  h.guideReady = [platform, ime](const std::string& pane) {
    if (pane == "keyboard") {
      if (!ime) return false;
      const std::string word = InputMethodStateWord(ime->Observed());
      return word == "installed" || word == "selected";
    }
    if (pane == "microphone") return platform->Microphone() == "granted";
    if (pane == "accessibility") return platform->Accessibility() == "granted";
    if (pane == "input-monitoring") return platform->InputMonitoring() == "granted";
    if (pane == "screen-recording") return platform->ScreenRecording() == "granted";
    return false;
  };
  h.createWindow = [this, &a](int height, std::function<void()> closed) {
    platform::app::FlyoutOptions f;
    f.AnchorKind = platform::app::FlyoutOptions::Anchor::kTray;
    f.Where = platform::app::Placement::kBottom;
    f.Gap = 4;
    f.Width = 360;
    f.Height = height;
    // The guide must not take the focus from the settings window it accompanies.
    f.Focusable = false;
    auto w = a.app_->NewFlyout(f);
    if (!w) return;
    // Hidden until it has been placed, so it does not flash in a wrong position.
    w->Hide();
    guide_window_ = w;
    // The raw pointer serves only for comparison: a late close of an old window must not clear the
    // reference to a newer one, and a shared pointer here would let the window's own callback keep
    // it alive.
    a.Track(w, ui::app::Guide(a.state_, *this), [this, raw = w.get(), closed = std::move(closed)] {
      if (guide_window_.get() == raw) guide_window_ = nullptr;
      if (closed) closed();
    });
  };
  h.placeWindow = [this](const ScreenRect& r) {
    if (guide_window_) guide_window_->SetBounds(RectOf(r));
  };
  h.windowVisible = [this] { return guide_window_ && guide_window_->Visible(); };
  h.showWindowInactive = [this] {
    if (guide_window_) guide_window_->ShowInactive();
  };
  h.hideWindow = [this] {
    if (guide_window_) guide_window_->Hide();
  };
  h.closeWindow = [this] {
    // The member is emptied before Close, so a close callback that runs at once finds nothing left
    // to clear.
    if (auto w = std::exchange(guide_window_, nullptr); w && *alive_) w->Close();
  };
  h.workArea = [&a](const ScreenRect& at) { return ScreenOf(a.app_->NearestMonitor({at.x, at.y}).WorkArea); };
  // The keyboard pane depends on the input method's state, the other panes on the permissions.
  h.refresh = [&a](const std::string& pane) {
    if (pane == "keyboard") a.RefreshInputMethod();
    else a.RefreshPermissions();
  };
  h.updateTray = [&a] { a.UpdateTray(); };
  guide_ = std::make_unique<bootstrap::Guide>(std::move(h));
  return guide_.get();
}

// Polish: each request goes to the engine the preferences name at that moment.

std::shared_ptr<ports::Rewriter> ShellActions::Rewriter() {
  if (router_) return router_;
  App& a = app_;
  if (!a.rewriter_ || !a.app_) return a.rewriter_;
  if (!a.cloud_) return a.rewriter_;
  // The preferences are read through a function at each request, so switching engines needs no new
  // router.
  router_ = std::make_shared<PolishRouter>([&a] { return a.snapshot_.Preferences(); }, a.cloud_, a.rewriter_);
  // The cloud's status is mirrored into State on the UI thread.
  auto post = Poster();
  // Goes through Poster, since the status may come from another thread. The first status also
  // creates the cloud controller if nothing has yet.
  a.cloud_->OnStatus([this, post](const cloudpolish::Status& st) {
    post([this, st] {
      if (auto* c = Cloud()) c->ApplyCloud(st);
      app_.Invalidate();
    });
  });
  return router_;
}

// Made on first use and null without a cloud service; the operations below then do nothing.
CloudActions* ShellActions::Cloud() {
  if (cloud_ || !app_.cloud_) return cloud_.get();
  CloudHooks h;
  h.state = &app_.state_;
  h.savePreferences = [&a = app_](const application::Preferences& p) { return a.SavePreferences(p); };
  h.post = Poster();
  h.cloud = app_.cloud_;
  cloud_ = std::make_unique<CloudActions>(std::move(h));
  return cloud_.get();
}

void ShellActions::ActivateCloud(const std::string& provider) {
  if (auto* c = Cloud()) c->ActivateCloud(provider);
}
void ShellActions::CancelCloud() {
  if (auto* c = Cloud()) c->CancelCloud();
}
void ShellActions::ConnectCloudKey(const std::string& provider, const std::string& key, const std::string& baseURL) {
  if (auto* c = Cloud()) c->ConnectCloudKey(provider, key, baseURL);
}
void ShellActions::DisconnectCloud() {
  if (auto* c = Cloud()) c->DisconnectCloud();
}
void ShellActions::ListCloudModels() {
  if (auto* c = Cloud()) c->ListCloudModels();
}
void ShellActions::SignInChatGPT() {
  if (auto* c = Cloud()) c->SignInChatGPT();
}

// The input method's setup: one install, activation or removal at a time.

InputMethodSetup* ShellActions::Ime() {
  if (ime_ || !app_.ime_) return ime_.get();
  App& a = app_;
  ImeHooks h;
  h.state = &a.state_;
  h.post = Poster();
  h.updateGate = [this] { return Locked(); };
  // Cancels only a dictation that delivers through the input method; one in shortcut mode goes on.
  h.cancelSystemImeDictation = [&a] {
    if (a.core_) a.core_->CancelMode(domain::InputMode::kSystemIme);
  };
  // The state word is set through the common function, which is also given a way to record the
  // outcome.
  h.setInputMethodState = [&a](const std::string& word) {
    bootstrap::SetInputMethodState(a.state_, word, [&a](const std::string& e, const std::string& outcome) {
      if (a.diag_) a.diag_->RecordOutcome(e, outcome);
    });
  };
  h.record = [&a](const ImeEvent& e) {
    // A failed setup is recorded as a full entry with phase, outcome and code. Other events, and
    // this one when there are no diagnostics, go through the plain record.
    if (e.name == "ime_setup_failed" && a.diag_) {
      diagnostics::Entry entry;
      entry.Event = e.name;
      entry.Phase = e.phase;
      entry.Outcome = e.outcome;
      entry.Code = e.code;
      a.diag_->RecordEntry(std::move(entry));
      return;
    }
    a.Record(e.name, e.failure);
  };
  h.showGuide = [this](const std::string& pane) { ShowGuide(pane, ""); };
  // The setup shares the App's input method, which outlives it.
  std::shared_ptr<InputMethodPort> port;
  // An input method installed for the user is handled by the Fcitx add-on, any other by the text
  // service.
  if (a.ime_->UserInstalled()) {
    fcitx::AddonOptions o;
    // The folder is asked for when the add-on needs it, not when it is made.
    o.Resources = [] { return platform::app::ResourcesFolder(); };
    port = std::make_shared<FcitxInputMethod>(std::make_shared<fcitx::Addon>(std::move(o)));
  } else {
    // Built from an empty owner and a plain pointer, this shared pointer owns nothing, so dropping
    // it does not delete the App's input method.
    port = std::make_shared<TsfInputMethod>(std::shared_ptr<tsf::IME>(std::shared_ptr<void>(), a.ime_.get()));
  }
  ime_ = std::make_unique<InputMethodSetup>(std::move(h), std::move(port));
  // Armed after `ime_` is set, so a cancel from the App finds the controller.
  ArmImeCancel();
  return ime_.get();
}

// The settings window's close and the will-quit step cancel a running setup through the App.
void ShellActions::ArmImeCancel() {
  // The callback puts itself back after each use, because App::CancelImeSetup empties the slot
  // before calling it. It must not be called in place, since it would then replace the function
  // that is running.
  app_.imeSetupCancel = [this] {
    if (ime_) ime_->CancelInputMethodSetup();
    ArmImeCancel();
  };
}

support::Err ShellActions::InstallInputMethod() {
  auto* setup = Ime();
  return setup ? setup->InstallInputMethod() : ui::runtime::ErrNoInputMethodHost();
}
support::Err ShellActions::ActivateInputMethod() {
  auto* setup = Ime();
  return setup ? setup->ActivateInputMethod() : ui::runtime::ErrNoInputMethodHost();
}
support::Err ShellActions::RemoveInputMethod() {
  auto* setup = Ime();
  return setup ? setup->RemoveInputMethod() : ui::runtime::ErrNoInputMethodHost();
}
support::Err ShellActions::OpenInputMethodSettings() {
  auto* setup = Ime();
  return setup ? setup->OpenInputMethodSettings() : ui::runtime::ErrNoInputMethodHost();
}
void ShellActions::CancelInputMethodSetup() {
  if (auto* setup = Ime()) setup->CancelInputMethodSetup();
}

// The automatic text-service update starts only when every condition holds.
void ShellActions::UpdateInputMethodAutomatically() {
  auto& s = app_.state_;
  if (!app_.ime_) return;
  // A selected input method is in use, so it qualifies only if it can be updated in that state.
  // Any other word, such as one for not installed, does not qualify.
  const bool eligible = s.InputMethod == "installed" || (s.InputMethod == "selected" && app_.ime_->CanUpdateWhileSelected());
  if (!eligible || Locked()) return;
  // An update must be waiting and must not have failed before, so a failure is not repeated on its
  // own. No setup step may be running, and the hold key must be up.
  if (!s.InputMethodUpdate || s.InputMethodUpdateFailed || s.InputMethodInstalling || s.InputMethodRemoving ||
      s.InputMethodActivating || s.Hold.Holding)
    return;
  // A running dictation may be delivering its text through the input method.
  if (ui::runtime::Active(s.Dictation)) return;
  if (auto* setup = Ime()) setup->InstallInputMethod(true);
}

// The clipboard history.

void ShellActions::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto post = Poster();
  auto& clock = support::Clock::Real();
  auto timer = clock.AfterFunc(delay, [post, fn = std::move(fn)] { post(fn); });
  const auto now = clock.Now();
  std::lock_guard lock(timers_mu_);
  // Timers well past their time have run and are dropped as new ones come.
  std::erase_if(timers_, [&](const auto& t) { return t.first + std::chrono::seconds(1) < now; });
  // Kept with its due time, both to stop it in the destructor and to tell when it can be dropped.
  timers_.emplace_back(now + delay, std::move(timer));
}

// Copies the clipboard service, desktop and keyboard as they are now, so StartClipboard must have
// set them before it calls this.
bootstrap::ClipboardHooks ShellActions::ClipboardHooks() {
  App& a = app_;
  bootstrap::ClipboardHooks h;
  h.state = &a.state_;
  h.post = Poster();
  h.postAfter = [this](std::chrono::milliseconds d, std::function<void()> fn) { PostAfter(d, std::move(fn)); };
  h.updateGate = [this] { return Locked(); };
  // The two calls must come in pairs, since they count the running resource jobs up and down.
  h.beginResource = [&a] { ++a.resource_jobs_; };
  h.endResource = [&a] { --a.resource_jobs_; };
  h.snapshot = [&a] { return a.snapshot_.Preferences(); };
  h.savePreferences = [&a](const application::Preferences& p) { return a.SavePreferences(p); };
  h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) { UpdatePreferences(mutate); };
  h.clipboard = clip_service_;
  // Copied, so that opening the store does not read the App's options later.
  const std::string data = a.opts_.DataDir, name = a.app_name_;
  h.openStore = [data, name, &a]() -> support::Result<std::shared_ptr<ports::ClipboardRepository>> {
    std::string afresh;
    // `afresh` is filled when the old store could not be kept and a new one was begun. That is not
    // an error, but the user is told of it through a note posted to the UI thread.
    auto store = clipboardhistory::OpenForUserOrStartAfresh(data, name, &afresh);
    if (!afresh.empty()) {
      a.Post([&a, afresh] {
        a.NoteData({"store_key_changed", nullptr, "DataClipboardKeyChanged", afresh});
      });
    }
    if (!store) return support::Fail(store.error());
    return std::shared_ptr<ports::ClipboardRepository>(std::move(*store));
  };
  // Looks at the file without opening the store; a folder of that name does not count.
  h.storeExists = [data] {
    auto info = platform::Inspect(platform::JoinPath(data, clipboardhistory::kFileName));
    return info && info->kind == platform::FileKind::kRegular;
  };
  h.registerShortcut = [this] { RegisterClipboardShortcut(); };
  h.closeConsentWindow = [this] {
    if (auto w = std::exchange(consent_window_, nullptr); w && *alive_) w->Close();
  };
  h.closePreviewWindow = [this] {
    if (auto w = std::exchange(preview_, nullptr); w && *alive_) w->Close();
  };
  h.showPreviewWindow = [this, &a](const ScreenRect& row, int height, std::shared_ptr<const ui::runtime::Bitmap> bitmap,
                                   const domain::Clip& item, std::function<void()> closed) {
    // One preview at a time: the old one closes before the new one is made.
    if (preview_) preview_->Close();
    preview_ = nullptr;
    // The preview is anchored to the history window and cannot be placed without it.
    if (!a.clipboard_) return;
    platform::app::FlyoutOptions f;
    // The row is in the history window's own coordinates.
    f.AnchorKind = platform::app::FlyoutOptions::Anchor::kParent;
    f.Parent = a.clipboard_;
    f.AnchorRect = RectOf(row);
    f.Where = platform::app::Placement::kRightStart;
    f.Gap = 10;
    f.Width = 320;
    f.Height = height;
    // The history window closes when it loses the focus, so a preview that took the focus would
    // close the very list it belongs to.
    f.Focusable = false;
    f.ClickThrough = true;
    auto w = a.app_->NewFlyout(f);
    if (!w) return;
    w->SetClickThrough(true);
    a.Track(w, ui::app::ClipboardPreview(std::move(bitmap), item), [this, raw = w.get(), closed = std::move(closed)] {
      // Compared as in the guide's window, so the close of an earlier preview leaves the present
      // one in place.
      if (preview_.get() == raw) preview_ = nullptr;
      if (closed) closed();
    });
    preview_ = w;
    w->ShowInactive();
  };
  h.closeTrayPanel = [&a] {
    if (a.panel_) a.panel_->Close();
  };
  h.openClipboardSettings = [&a] {
    a.state_.Focus.Section = "clipboard";
    ++a.state_.Focus.Seq;
    a.OpenSettings();
  };
  // Opens the history at the anchor and tells whether there is a window. It is shown and then
  // focused, because it listens for the loss of the focus to close itself.
  h.openHistoryWindow = [this, &a](const ScreenRect& anchor, WindowSize size, std::function<void()> closed) {
    platform::app::FlyoutOptions f;
    f.AnchorKind = platform::app::FlyoutOptions::Anchor::kRect;
    f.AnchorRect = RectOf(anchor);
    f.Where = platform::app::Placement::kBottomStart;
    f.Gap = 4;
    f.Width = size.width;
    f.Height = size.height;
    f.Focusable = true;
    f.CloseOnFocusLoss = true;
    f.Title = a.Text(ui::copy::keys::ClipboardTitle);
    auto w = a.app_->NewFlyout(f);
    if (!w) return false;
    a.clipboard_ = w;
    a.Track(w, ui::app::Clipboard(a.state_, *this), [&a, raw = w.get(), closed = std::move(closed)] {
      if (a.clipboard_.get() == raw) a.clipboard_ = nullptr;
      if (closed) closed();
    });
    w->Show();
    w->Focus();
    return true;
  };
  h.closeHistoryWindow = [&a] {
    // Held here: the close listener lets go of the App's reference.
    if (auto w = a.clipboard_) w->Close();
  };
  h.resizeHistoryWindow = [&a](WindowSize size) {
    if (a.clipboard_) a.app_->PlaceFlyoutAgain(a.clipboard_, size.width, size.height);
  };
  h.workArea = [&a](const ScreenRect& at) {
    return ScreenOf(a.app_->NearestMonitor({at.x, at.y}).WorkArea);
  };
  // A rectangle without size, so the pointer can be used as an anchor like any other place.
  h.pointer = [&a] {
    const auto p = a.app_->Cursor();
    return ScreenRect{p.X, p.Y, 0, 0};
  };
  // Local copies for the hook below, which then does not read this object's members when it runs.
  auto desktop = desktop_;
  auto clipboard = clip_service_;
  auto keyboard = keyboard_;
  h.captureTarget = [desktop, clipboard, keyboard]() -> std::shared_ptr<clipboardos::Target> {
    // Without a desktop connection there is no target to return to.
    if (!desktop) return nullptr;
    return windows::HistoryTarget::Capture({desktop, clipboard, keyboard, 0});
  };
  return h;
}

// Works on the same consent window as ClipboardHooks, which can also close it.
ClipboardConsentHooks ShellActions::ConsentHooks() {
  App& a = app_;
  ClipboardConsentHooks h;
  h.state = &a.state_;
  h.post = Poster();
  h.updateGate = [this] { return Locked(); };
  // Registered under the fixed name "clipboard". A failure, such as a combination that cannot be
  // taken, is recorded and reported as false.
  h.registerShortcut = [this](const std::string& accelerator, std::function<void()> callback) {
    if (!hotkeys_) return false;
    if (auto err = hotkeys_->Register("clipboard", accelerator, std::move(callback))) {
      app_.Record("clipboard_shortcut", err);
      return false;
    }
    return true;
  };
  // The accelerator is ignored, since the fixed name identifies the entry.
  h.unregisterShortcut = [this](const std::string&) {
    if (hotkeys_) hotkeys_->Unregister("clipboard");
  };
  h.openClipboard = [this] { OpenClipboard(); };
  h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) { UpdatePreferences(mutate); };
  h.savePreferences = [&a](const application::Preferences& p) { return a.SavePreferences(p); };
  h.configureClipboard = [this](const application::ClipboardPreferences& previous) { ConfigureClipboard(previous); };
  h.openGuidePane = [&a](const std::string& pane) { a.platform_->OpenGuidePane(pane); };
  h.workAreaNearPointer = [&a] { return ScreenOf(a.app_->NearestMonitor(a.app_->Cursor()).WorkArea); };
  h.createConsentWindow = [this, &a](const std::string& title, const ScreenRect& bounds, std::function<void()> closed) {
    platform::app::WindowOptions o;
    o.Title = title;
    o.Width = bounds.width;
    o.Height = bounds.height;
    o.Frameless = o.AlwaysOnTop = o.SkipTaskbar = true;
    o.Resizable = false;
    auto w = a.app_->NewWindow(o);
    if (!w) return;
    // The options carry only the size; this also sets the position.
    w->SetBounds(RectOf(bounds));
    consent_window_ = w;
    // Passes the height the page measured on to the controller, which may be absent while things
    // are taken down.
    auto resize = [this](int height) {
      if (consent_) consent_->ReportHeight(height);
    };
    a.Track(w, ui::app::ClipboardAccess(a.state_, *this, resize), [this, raw = w.get(), closed = std::move(closed)] {
      if (consent_window_.get() == raw) consent_window_ = nullptr;
      if (closed) closed();
    });
  };
  // Without a window the result is an empty rectangle, not an error.
  h.consentWindowBounds = [this] { return consent_window_ ? ScreenOf(consent_window_->Bounds()) : ScreenRect{}; };
  h.setConsentWindowBounds = [this](const ScreenRect& r) {
    if (consent_window_) consent_window_->SetBounds(RectOf(r));
  };
  h.showConsentWindowInactive = [this] {
    if (consent_window_) consent_window_->ShowInactive();
  };
  h.focusConsentWindow = [this] {
    if (consent_window_) consent_window_->Focus();
  };
  h.closeConsentWindow = [this] {
    if (auto w = std::exchange(consent_window_, nullptr); w && *alive_) w->Close();
  };
  h.text = [&a](const std::string& key) { return a.Text(key); };
  return h;
}

// Made in `Ready`: without a display's clipboard there is no history.
void ShellActions::StartClipboard() {
  // A second call has no effect. If the clipboard cannot be opened, the controllers are not made
  // and the operations below find none.
  if (clipboard_ || !app_.app_) return;
  auto clip = platform::x11::X11Clipboard::Open(platform::x11::WithKeeperBesideProgram());
  if (!clip) {
    app_.Record("clipboard_open", clip.error());
    return;
  }
  std::shared_ptr<platform::x11::X11Clipboard> shared = std::move(*clip);
  // The App keeps a reference of its own, so the connection lasts beyond this object's use of it.
  app_.x11_clipboards_.push_back(shared);
  clip_service_ = std::move(shared);
  // Desktop and keyboard are optional: a failure leaves the member empty and the history itself
  // still works.
  if (auto d = platform::desktop::OpenDesktop()) desktop_ = std::move(*d);
  if (auto k = platform::desktop::Keyboard::Open()) keyboard_ = std::move(*k);
  // One set of global shortcuts for the program: the App's, opened here when nothing opened it yet.
  if (!app_.hotkeys_) {
    App& a = app_;
    // Shortcut callbacks are posted to the UI thread.
    auto hot = platform::desktop::Hotkeys::Open([&a](std::function<void()> fn) { a.Post(std::move(fn)); });
    if (hot) app_.hotkeys_ = std::move(*hot);
    else app_.Record("clipboard_shortcut", hot.error());
  }
  // Before the controllers, because the consent hooks register the shortcut through this member.
  // Consent comes before the history, whose `registerShortcut` goes through it.
  hotkeys_ = app_.hotkeys_;
  consent_ = std::make_unique<ClipboardConsent>(ConsentHooks());
  clipboard_ = std::make_unique<ClipboardController>(ClipboardHooks());
  // The quit step "clipboard": the history's watcher and workers end.
  app_.clipboardStop = [this] { StopClipboard(); };
}

void ShellActions::StopClipboard() {
  // Ends the work but keeps the controllers, which the destructor releases; a call that comes in
  // between still finds its object.
  if (clipboard_) clipboard_->Quit();
  if (hotkeys_) hotkeys_->Unregister("clipboard");
}

// Unpacks the event into plain words for the controller, so that it need not know the contract's
// types.
void ShellActions::RecordClipboardDictation(const contracts::Event& event) {
  if (clipboard_)
    clipboard_->RecordClipboardDictation(event.Envelope.Kind.Text(), event.Outcome.Text(), event.NoInput,
                                         event.Error.Text(), event.Text);
}

void ShellActions::StopSelectionWatch() {
  if (watching_ && app_.platform_) app_.platform_->StopSelectionWatch();
  // Cleared so that the destructor does not stop the watch a second time. The guide's follower
  // ends here too.
  watching_ = false;
  if (guide_) guide_->Stop();
}

void ShellActions::OpenClipboard() {
  if (clipboard_) clipboard_->OpenClipboard();
}
void ShellActions::CloseClipboard() {
  if (clipboard_) clipboard_->CloseClipboard();
}
void ShellActions::CopyClipboard(const std::string& id) {
  if (clipboard_) clipboard_->CopyClipboard(id);
}
void ShellActions::PasteClipboard(const std::string& id) {
  if (clipboard_) clipboard_->PasteClipboard(id);
}
void ShellActions::PinClipboard(const std::string& id, bool pinned) {
  if (clipboard_) clipboard_->PinClipboard(id, pinned);
}
void ShellActions::RetryClipboard() {
  if (clipboard_) clipboard_->RetryClipboard();
}
void ShellActions::HoverClipboard(const std::string& id, ui::runtime::Rect anchor, int previewHeight) {
  if (clipboard_) clipboard_->HoverClipboard(id, anchor, previewHeight);
}
void ShellActions::SetClipboardLimits(const domain::ClipLimits& limits) {
  // The controller applies the limits itself and saves them through its own hooks.
  if (clipboard_) {
    clipboard_->SetClipboardLimits(limits);
    return;
  }
  // Without the history service the limits are an ordinary settings change.
  if (!limits.Valid()) {
    app_.state_.Clipboard.Error = "ClipboardInvalidLimits";
    return;
  }
  UpdatePreferences([&](application::Preferences& p) { p.Clipboard.Limits = limits; });
}
// False when there is no clipboard, so the caller can tell that nothing was copied.
bool ShellActions::CopyText(const std::string& text) { return clipboard_ && clipboard_->CopyTranscript(text); }
void ShellActions::OpenClipboardSettings() {
  // The history closes first, then the section is chosen and the settings window comes up on it.
  if (clipboard_) clipboard_->CloseClipboard();
  app_.state_.Focus.Section = "clipboard";
  ++app_.state_.Focus.Seq;
  OpenSettings();
}
void ShellActions::SetClipboardShortcut(const std::string& accelerator) {
  if (consent_) consent_->SetClipboardShortcut(accelerator);
}
void ShellActions::SetClipboardFilesEnabled(bool on) {
  if (consent_) consent_->SetClipboardFilesEnabled(on);
}
void ShellActions::ConfirmClipboardFiles() {
  if (consent_) consent_->ConfirmClipboardFiles();
}
void ShellActions::DismissClipboardAccess() {
  if (consent_) consent_->DismissClipboardAccess();
}
void ShellActions::OpenClipboardFileSettings() {
  if (consent_) consent_->OpenClipboardFileSettings();
}

// The selection menu.

SelectionController* ShellActions::Selection() {
  if (selection_ || !app_.app_ || !app_.platform_) return selection_.get();
  App& a = app_;
  auto platform = a.platform_;
  SelectionHooks h;
  h.state = &a.state_;
  h.post = Poster();
  h.postWait = [&a](std::function<void()> fn) { return a.PostWait(std::move(fn)); };
  h.preferences = [&a] { return a.snapshot_.Preferences(); };
  h.record = [&a](const std::string& e, const support::Err& f) { a.Record(e, f); };
  h.startWatch = [this, platform](std::function<void()> onRelease) {
    support::Err err = platform->StartSelectionWatch(std::move(onRelease));
    // True only after a start without error; StopSelectionWatch and the destructor rely on it.
    watching_ = !err;
    return err;
  };
  h.stopWatch = [this, platform] {
    platform->StopSelectionWatch();
    watching_ = false;
  };
  // A failed read stays an error, while a secure field is a successful read with its flag set.
  h.readSelection = [platform]() -> support::Result<SelectedRead> {
    auto read = platform->ReadSelection();
    if (!read) return support::Fail(read.error());
    // A blank selection is not a secure one: the offer's check tells them apart.
    return SelectedRead{read->Text, read->Secure};
  };
  h.selectionSource = [platform] { return platform->SelectionSource(); };
  // Whether the place is known is kept apart from the rectangle, because a position of 0, 0 can be
  // real. The lock is needed as reader and writer may be on different threads.
  h.selectionAnchor = [this, platform] {
    const auto r = platform->SelectionAnchor();
    std::lock_guard lock(anchor_mu_);
    anchor_known_ = r.ok;
    return ScreenRect{int(r.x), int(r.y), int(r.width), int(r.height)};
  };
  // Speaks of the latest `selectionAnchor` call, so it has to be asked after that one.
  h.selectionAnchorKnown = [this] {
    std::lock_guard lock(anchor_mu_);
    return anchor_known_;
  };
  h.cursor = [&a] {
    const auto p = a.app_->Cursor();
    return ScreenRect{p.X, p.Y, 0, 0};
  };
  h.createBar = [this, &a](const ScreenRect& anchor, int width, std::function<void()> closed) {
    platform::app::FlyoutOptions f;
    f.AnchorKind = platform::app::FlyoutOptions::Anchor::kRect;
    f.AnchorRect = RectOf(anchor);
    f.Where = platform::app::Placement::kBottomStart;
    f.Gap = 4;
    f.Width = width;
    f.Height = 37;
    f.Focusable = true;
    // The bar's popups can take the focus, and opening one would otherwise close the bar under it.
    f.CloseOnFocusLoss = false;
    auto w = a.app_->NewFlyout(f);
    if (!w) return;
    // Stays hidden until the controller shows it, without the focus, through `showBarInactive`.
    w->Hide();
    bar_ = w;
    a.Track(w, selection_views_->Bar, [this, raw = w.get(), closed = std::move(closed)] {
      if (bar_.get() == raw) bar_ = nullptr;
      if (closed) closed();
    });
  };
  // Keeps the present size and uses the same side and gap as `createBar`, now within the work area
  // of the monitor nearest to the new anchor.
  h.moveBar = [this, &a](const ScreenRect& anchor) {
    if (!bar_) return;
    const auto b = bar_->Bounds();
    bar_->SetBounds(platform::app::PlaceFlyout(RectOf(anchor), b.W, b.H, platform::app::Placement::kBottomStart, 4,
                                               a.app_->NearestMonitor({anchor.x, anchor.y}).WorkArea));
  };
  h.barVisible = [this] { return bar_ && bar_->Visible(); };
  h.showBarInactive = [this] {
    if (bar_) bar_->ShowInactive();
  };
  h.setBarSize = [this](int width, int height) {
    if (bar_) bar_->SetSize(width, height);
  };
  h.barBounds = [this] { return bar_ ? ScreenOf(bar_->Bounds()) : ScreenRect{}; };
  h.closeBar = [this] {
    // The copy keeps the window alive while its close callback clears `bar_`.
    if (auto w = bar_; w && *alive_) w->Close();
  };
  h.repaintBar = [&a] { a.Invalidate(); };
  // Opens one popup under the bar and returns its number, or 0 when there is no bar or no window
  // could be made. The other popup hooks take this number.
  h.createPopup = [this, &a](const PopupRequest& popup, const ScreenRect& anchor, std::function<bool()> closing,
                             std::function<void()> closed) {
    platform::app::FlyoutOptions f;
    // The anchor is a button of the bar, in the bar's own coordinates.
    if (!bar_) return 0;
    f.AnchorKind = platform::app::FlyoutOptions::Anchor::kParent;
    f.Parent = bar_;
    f.AnchorRect = RectOf(anchor);
    f.Where = popup.End ? platform::app::Placement::kBottomEnd : platform::app::Placement::kBottomStart;
    f.Gap = 4;
    f.Width = popup.Width;
    f.Height = popup.Height;
    f.Focusable = popup.Focusable;
    auto w = a.app_->NewFlyout(f);
    if (!w) return 0;
    const int id = ++next_popup_;
    popups_[id] = w;
    // The callback may refuse a close request; without one the answer is true.
    w->OnCloseRequest([closing = std::move(closing)] { return !closing || closing(); });
    const std::string key = popup.Key;
    // `above` and `finished` look the controller up by the popup's key at each call, so they hold
    // no pointer that could go out of date.
    auto above = [this, key] { return selection_ && selection_->PopupAbove(key); };
    auto finished = [this, key] {
      if (selection_) selection_->PopupFinished(key);
    };
    a.Track(w, selection_views_->Popup(key, above, finished), [this, id, closed = std::move(closed)] {
      // Erased as soon as the popup closes, so its number is then unknown to the hooks below.
      popups_.erase(id);
      if (closed) closed();
    });
    return id;
  };
  // A number whose popup has closed gives an empty rectangle here and false in `popupVisible`;
  // showing or closing it does nothing.
  h.popupBounds = [this](int id) {
    auto it = popups_.find(id);
    return it == popups_.end() ? ScreenRect{} : ScreenOf(it->second->Bounds());
  };
  h.popupVisible = [this](int id) {
    auto it = popups_.find(id);
    return it != popups_.end() && it->second->Visible();
  };
  h.showPopupInactive = [this](int id) {
    if (auto it = popups_.find(id); it != popups_.end()) it->second->ShowInactive();
  };
  h.closePopup = [this](int id) {
    if (auto it = popups_.find(id); it != popups_.end() && *alive_) {
      // Held here because the close callback erases the map's entry, which would invalidate the
      // iterator and might drop the last reference.
      auto w = it->second;
      w->Close();
    }
  };
  // There is no repaint for a single popup, so the number is ignored.
  h.repaintPopup = [&a](int) { a.Invalidate(); };
  h.copyTranscript = [this](const std::string& text) { return CopyText(text); };
  h.addHotword = [this](const std::string& text) { return AddHotword(text); };
  h.updatePreferences = [this](const std::function<void(application::Preferences&)>& mutate) { UpdatePreferences(mutate); };
  h.openURL = [&a](const std::string& url) { return a.parts_.OpenURL(url); };
  h.dismiss = [this](const std::string& key) {
    if (selection_views_) selection_views_->Dismiss(key);
  };
  // One selection page for the bar and its popups; the menu asks for its placement.
  selection_views_ = ui::app::Selection(a.state_, *this, [this](int width, const ui::selectionmenu::Popup& p, int revision) {
    if (!selection_) return;
    selection_->SyncSelection(width,
                              PopupRequest{p.Key, p.Anchor.X, p.Anchor.Y, p.Anchor.W, p.Anchor.H, p.End, p.Width,
                                           p.Height, p.Focusable},
                              std::uint64_t(revision));
  });
  // Comes last, when the views its hooks use are in place.
  selection_ = std::make_unique<SelectionController>(std::move(h));
  return selection_.get();
}

// This can be the first use of the menu, in which case it also creates the controller.
void ShellActions::SyncSelectionWatch(bool was, bool on) {
  if (auto* s = Selection()) s->SyncSelectionWatch(was, on);
}
// Like the operations after it, this reports ErrSelectionUnavailable when no controller can be
// made, so the menu can show a reason.
support::Err ShellActions::CopySelection() {
  auto* s = Selection();
  return s ? s->CopySelection() : ui::runtime::ErrSelectionUnavailable();
}
support::Err ShellActions::AddSelectionVocabulary() {
  auto* s = Selection();
  return s ? s->AddSelectionVocabulary() : ui::runtime::ErrSelectionUnavailable();
}
support::Err ShellActions::OpenSelection(const std::string& action, const std::string& client,
                                         const std::string& question) {
  auto* s = Selection();
  return s ? s->OpenSelection(action, client, question) : ui::runtime::ErrSelectionUnavailable();
}
support::Err ShellActions::DisableSelection(const std::string& scope) {
  auto* s = Selection();
  return s ? s->DisableSelection(scope) : ui::runtime::ErrSelectionUnavailable();
}

}  // namespace tovami::bootstrap
