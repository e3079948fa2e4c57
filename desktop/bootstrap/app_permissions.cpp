// Permissions, devices, the input method's observation and the vocabulary load.
#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/bootstrap/vocabulary_load.h"
#include "desktop/infrastructure/secrets/secrets.h"
#include "platform/stored_files.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/rewriting/service.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "desktop/infrastructure/tsf/registration.h"

namespace tovami::bootstrap {

bootstrap::PermissionHooks App::PermissionHooks() {
  bootstrap::PermissionHooks h;
  h.ResetCapture = [this] { ResetCapture(); };
  h.RefreshDevices = [this] { RefreshDevicesAsync(); };
  h.RecordChange = [this](const std::string& capability, const std::string& outcome) {
    if (diag_) diag_->RecordEntry(PermissionChange(capability, outcome));
  };
  h.RefreshHoldConsent = [this](const Consent& previous) { RefreshHoldConsent(previous); };
  return h;
}

void App::RefreshPermissions() { bootstrap::RefreshPermissions(*platform_, state_.Permissions, PermissionHooks()); }

void App::StartPermissionPoll() {
  // The consents are asked on the poll's thread; the comparison runs on the UI thread.
  poll_ = std::make_unique<PermissionPoll>([this](std::function<void()> fn) { Post(std::move(fn)); },
                                           [this]() -> std::function<void()> {
                                             auto now = ReadConsents(*platform_);
                                             return [this, now] {
                                               if (bootstrap::RefreshPermissions(now, state_.Permissions, PermissionHooks()))
                                                 UpdateTray();
                                               RefreshInputMethod();
                                             };
                                           });
  poll_->Start();
}

// Stopped and joined at quit: nothing is posted after it.
void App::StopPermissionPoll() {
  if (poll_) poll_->Stop();
}

void App::RefreshDevicesAsync() {
  SpawnJoined([this] {
    bootstrap::RefreshDevicesAsync(*platform_, state_, [this](const std::string& e, const support::Err& f) { Record(e, f); },
                                   [this](std::function<void()> fn) { Post(std::move(fn)); });
  });
}

// The input method's state and observation failure, then its automatic update.
void App::RefreshInputMethod() {
  if (!ime_) return;
  InputMethodObservation im = ObservationOf(*ime_);
  bootstrap::RefreshInputMethod(
      &im, state_,
      [this](const std::string& e, const std::string& outcome) {
        if (diag_) diag_->RecordOutcome(e, outcome);
      },
      [this] { UpdateInputMethodAutomatically(); });
}

// The input method: its quit handler, Listen, its state and the update check. Keyboard
// ranking and the keyboard settings are applied by the keyboard wiring.
void App::StartInputMethod() {
  if (!ime_) return;
  OnQuit("input_method", [this] { CloseInputMethod(); });
  ConfigureKeyboardRanking();
  if (auto err = ime_->Listen()) Record("ime_listen", err);
  state_.InputMethod = InputMethodStateWord(ime_->Observed());
  if (auto err = ime_->ApplyKeyboard(state_.Preferences.Keyboard, state_.Preferences.HoldKey)) Record("keyboard_settings", err);
  SpawnJoined([this] {
    const bool available = ime_->UpdateAvailable();
    Post([this, available] {
      state_.InputMethodUpdate = available;
      UpdateInputMethodAutomatically();
    });
  });
}

// The vocabulary store into the snapshot and State.
void App::LoadVocabulary(bool create) {
  VocabularySources v;
  v.Path = platform::JoinPath(opts_.DataDir, "vocabulary.bin");
  auto key = secrets::KeyPath(app_name_, "vocabulary-key");
  if (!key) {
    Record("vocabulary_key", key.error());
    return;
  }
  v.KeyFile = *key;
  v.Record = [this](const std::string& e, const support::Err& f) { Record(e, f); };
  v.Publish = [this](const std::vector<vocabulary::Entry>& entries) { QueueKeyboardVocabulary(entries); };
  v.Notice = [this](const std::string& event, const support::Err& why, const std::string& message,
                    const std::string& path) { NoteData({event, why, message, path}); };
  bootstrap::LoadVocabulary(create, v, snapshot_, state_);
}

}  // namespace tovami::bootstrap
