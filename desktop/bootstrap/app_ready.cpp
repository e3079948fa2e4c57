// `Ready`: start-up on the UI thread, once, in a fixed order. The steps whose pieces belong
// to other parts of the shell call into app_dictation.cpp and app_actions.cpp.
#include <cstdio>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/cues.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "desktop/infrastructure/encryptedfile/encryptedfile.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "desktop/infrastructure/usage/store.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {

void App::Ready() {
  // 1. The version.
  version_ = kAppVersion;
  state_.Version = version_;
  Step("version");

  // 2. The recorder: files of at most 2 MiB on the system clock.
  diagnostics::Recorder::Options ro;
  ro.max_file_bytes = kDiagnosticsFileBytes;
  support::Err failed = platform::EnsurePrivateDir(opts_.DataDir);
  if (!failed) failed = diag_->Open(platform::JoinPath(opts_.DataDir, "logs"), ro);
  if (failed) {
    state_.Diagnostics.Phase = "failed";
    std::fprintf(stderr, "diagnostics open failed code=IO_FAILED\n");
  } else {
    diag_->Record("app_started");
    if (repaired_preferences_ > 0) {
      diagnostics::Entry e;
      e.Event = "preferences_repaired";
      e.Count = repaired_preferences_;
      diag_->RecordEntry(std::move(e));
    }
  }
  TellData();
  Step("diagnostics");

  // 3. The diagnostics export.
  exports_ = std::make_unique<DiagnosticExport>(
      state_.Diagnostics, [this](std::function<void()> fn) { Post(std::move(fn)); }, diag_->Save(version_),
      [this](const std::string& path) {
        if (auto err = app_->ShowInFolder(path)) Record("export_reveal", err);
      },
      [this](const std::string& event, const support::Err& err) { Record(event, err); });
  chooser_ = std::make_unique<DialogChooser>(SaveDialogOn(*app_, [this] { return settings_; }));
  Step("export");

  // 4. The cues.
  start_cue_ = Cue(true);
  stop_cue_ = Cue(false);
  player_ = std::make_unique<platform::SoundPlayer>();
  Step("cues");

  // 5. The UI queue starts handing its batches to the UI thread.
  queue_.Start();
  Step("drain");

  // 6. The coordinator's listeners: the session log first, then the interface.
  SubscribeCoordinator();
  Step("subscribers");

  // 7. The automation harness; a socket that cannot listen ends the program.
  if (!opts_.E2EControl.empty()) {
    if (auto err = StartHarness()) {
      Record("e2e_listen", err);
      app_->Post([this] { app_->Quit(); });
      Step("harness_failed");
      return;
    }
    Step("harness");
  }

  // 8.–10. Status listeners, the polish start and the cloud service.
  StartStatusListeners();
  Step("status");
  // 11. Quit handlers: the polish stop, then the dictation stop.
  OnQuit("polish", [this] { StopPolish(); });
  OnQuit("dictation", [this] { StopDictation(); });
  Step("quit_handlers");
  // 12. Permissions.
  RefreshPermissions();
  Step("permissions");
  // 13. The input method.
  state_.InputMethod = "unsupported";
  StartInputMethod();
  Step("input_method");
  // 14. The vocabulary, only when its file exists. A sealed write cut short by a kill left a
  // whole copy of its store beside it, and a first key's write its temporary key file beside
  // the keys; no write runs yet, so any such file is stale.
  encryptedfile::RemoveLeftovers(opts_.DataDir);
  if (auto key = secrets::KeyPath(app_name_, "vocabulary-key")) secrets::RemoveLeftovers(platform::DirName(*key));
  LoadVocabulary(false);
  Step("vocabulary");
  // 15. Usage.
  // A damaged file is set aside with the readable days kept; one that cannot be moved is
  // never saved over.
  const usage::Store usageStore(platform::JoinPath(opts_.DataDir, usage::kFileName));
  usage::Loaded usage = usageStore.LoadRepairing();
  state_.Usage = std::move(usage.Log);
  if (usage.Damage) {
    Record("usage_load", usage.Damage);
    usage_kept_ = usage.SetAside.empty();
    NoteData({"usage_set_aside", usage_kept_ ? usage.SetAsideFailure : nullptr,
              usage_kept_ ? "DataUsageKept" : "DataUsageSetAside", usage_kept_ ? usageStore.Path() : usage.SetAside});
  }
  Step("usage");
  // 16. Updates: no source offline, under the harness or with another deployment profile.
  StartUpdates(!(opts_.Offline || !opts_.E2EControl.empty() || !options_.Standard));
  Step("updates");
  // 17. Notifications, usage upload, account maintenance.
  StartServices();
  Step("account");
  // 18.–20. Hold keys and the selection watch, with their quit handlers.
  StartHoldKey();
  if (state_.Preferences.Selection.Enabled) SyncSelectionWatch(false, true);
  OnQuit("hold_key", [this] { StopHoldKey(); });
  OnQuit("selection_watch", [this] { StopSelectionWatch(); });
  Step("hold_keys");
  // 21. Tray, clipboard history, overlay.
  CreateTray();
  StartClipboard();
  OnQuit("clipboard", [this] { StopClipboard(); });
  // The overlay is mapped from the start, drawing nothing and letting clicks through: the
  // first dictation's pill then waits for no window manager to map it.
  PositionOverlay();
  Step("windows");
  // 22. The recognition bundles.
  state_.Model.Bundles = Bundles();
  Step("bundles");
  // 23. The model, as a resource job; it downloads only once onboarded or without onboarding.
  const bool download = state_.Preferences.OnboardingCompleted || opts_.SkipOnboarding;
  const std::string override = state_.Preferences.ModelOverride;
  RunResource([this, override, download] { ActivateModel(StopContext(), override, download); });
  Step("activation");
  // 24. The permission poll and the device list.
  StartPermissionPoll();
  RefreshDevicesAsync();
  Step("poll");
  // 25. Power events.
  app_->OnPower([this](const std::string& what) {
    Record(what == "suspend" ? "power_suspend" : "screen_locked", nullptr);
    ResetCapture();
  });
  // The account side and the pollers stop with the program.
  OnQuit("pollers", [this] {
    stop_.second();
    chooser_->Release();
    StopPermissionPoll();
    Quit();
  });
  Step("power");
  // The login entry follows the preference.
  if (state_.Preferences.LaunchAtLogin != app_->LaunchAtLoginEnabled()) {
    if (auto err = app_->SetLaunchAtLogin(state_.Preferences.LaunchAtLogin))
      std::fprintf(stderr, "launch at login: %s\n", support::MessageOf(err).c_str());
  }
  // 26. Presentation.
  Step("presentation");
  if (!state_.Preferences.OnboardingCompleted && !opts_.SkipOnboarding) {
    // Told to the terminal it was started from, which cannot see the window's reason.
    std::printf("Tovami opens its onboarding: it has not been completed yet.\n");
    std::fflush(stdout);
    OpenOnboarding();
    return;
  }
  if (HarnessOrSkip()) return;
  ShowWhatsNew();
  PresentSettingsAfterLaunch();
}

void App::PresentSettingsAfterLaunch() {
  // The settings open from a task, after the rest of start-up has been painted.
  SpawnJoined([this] {
    queue_.PostWait([this] {
      if (state_.Preferences.OnboardingCompleted && !app_->LaunchedAtLogin() && !HarnessOrSkip() &&
          !NotificationLaunch())
        OpenSettings();
    });
  });
}

}  // namespace tovami::bootstrap
