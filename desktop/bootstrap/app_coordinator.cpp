// Resource work, the capture reset and the dictation's mode choice.
#include "desktop/bootstrap/app.h"

#include <condition_variable>

#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::bootstrap {

void App::RunResource(std::function<void()> task) {
  if (resourcesHeld && resourcesHeld()) return;  // an update is being put in place
  resource_jobs_.fetch_add(1);
  SpawnJoined([this, task = std::move(task)] {
    task();
    resource_jobs_.fetch_sub(1);
  });
}

void App::ResetCapture() {
  // 1. A hold still being decided is dropped, and the held key forgotten.
  ClearHold();
  state_.Hold.Holding = false;
  // 2. The live dictation of any mode.
  CancelDictation();
  // 3. The level monitor.
  StopMonitor();
  // 4. The device reset, off the UI thread: the next start gets no stale frames.
  RunResource([this] { ResetMicrophone(); });
}

UpdateShell::Grant App::TryMaintenance() {
  if (!core_) return {nullptr, true};
  auto g = core_->TryMaintenance();
  return {g.release, g.granted};
}

void App::SettleEdits() {
  if (edits_) edits_->Settle();
}

// The tracker's destructor waits for its workers; a settled tracker has none left running.
void App::WaitEditWorkers() {}

void App::CloseForRestart() {
  // The reminder window and every update notification go.
  if (UpdateReminders()) {
    UpdateReminders()->CloseReminder();
    UpdateReminders()->ClearNotification();
  } else {
    CloseReminderWindow();
  }
  StopMonitor();
}

bool App::OpenReminderWindow() {
  if (!tray_) return false;
  if (!reminder_) {
    // The hint's flyout by the tray icon, sized for the reminder card.
    auto options = TrayHintTemplate();
    options.Width = 400;
    options.Height = 132;
    auto w = app_->NewFlyout(options);
    w->SetTitle(Text(ui::copy::keys::Title));
    reminder_ = w;
    Track(w, ui::app::UpdateReminder(state_, Actions()), [this, raw = w.get()] {
      if (reminder_.get() != raw) return;
      reminder_ = nullptr;
      if (UpdateReminders()) UpdateReminders()->ReminderClosed();
    });
  }
  reminder_->ShowInactive();
  return true;
}

void App::CloseReminderWindow() {
  if (reminder_) reminder_->Close();
}

// The update card lives in the settings window.
void App::OpenUpdate() {
  state_.Focus.Section = "about";
  ++state_.Focus.Seq;
  OpenSettings();
}

bool App::UpdateBusy() {
  if (resource_jobs_.load() > 0) return true;
  if (core_ && core_->Snapshot().Active) return true;
  if (state_.Hold.Holding || state_.InputMethodInstalling || state_.InputMethodRemoving || state_.InputMethodActivating)
    return true;
  auto loadingOr = [](const std::string& s) { return s == "loading" || s == "provisioning"; };
  if (manager_ && loadingOr(manager_->Status().State)) return true;
  if (rewriter_ && loadingOr(rewriter_->CurrentStatus().State)) return true;
  return false;
}

void App::ExportDiagnostics() {
  if (!exports_ || !chooser_) return;
  bootstrap::ExportDiagnostics(*exports_, *chooser_, state_.Preferences.UILanguage, support::Clock::Real().WallNow());
}

}  // namespace tovami::bootstrap
