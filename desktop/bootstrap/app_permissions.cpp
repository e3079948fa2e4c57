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

PermissionHooks App::permissionHooks() {
  PermissionHooks h;
  h.ResetCapture = [this] { resetCapture(); };
  h.RefreshDevices = [this] { refreshDevicesAsync(); };
  h.RecordChange = [this](const std::string& capability, const std::string& outcome) {
    if (diag_) diag_->recordEntry(PermissionChange(capability, outcome));
  };
  h.RefreshHoldConsent = [this](const Consent& previous) { refreshHoldConsent(previous); };
  return h;
}

void App::refreshPermissions() { bootstrap::refreshPermissions(*platform_, state_.Permissions, permissionHooks()); }

void App::startPermissionPoll() {
  // The consents are asked on the poll's thread; the comparison runs on the UI thread.
  poll_ = std::make_unique<PermissionPoll>([this](std::function<void()> fn) { Post(std::move(fn)); },
                                           [this]() -> std::function<void()> {
                                             auto now = ReadConsents(*platform_);
                                             return [this, now] {
                                               if (bootstrap::refreshPermissions(now, state_.Permissions, permissionHooks()))
                                                 updateTray();
                                               refreshInputMethod();
                                             };
                                           });
  poll_->Start();
}

// Stopped and joined at quit: nothing is posted after it.
void App::stopPermissionPoll() {
  if (poll_) poll_->Stop();
}

void App::refreshDevicesAsync() {
  spawnJoined([this] {
    bootstrap::refreshDevicesAsync(*platform_, state_, [this](const std::string& e, const support::Err& f) { Record(e, f); },
                                   [this](std::function<void()> fn) { Post(std::move(fn)); });
  });
}

// The input method's state and observation failure, then its automatic update.
void App::refreshInputMethod() {
  if (!ime_) return;
  InputMethodObservation im = ObservationOf(*ime_);
  bootstrap::refreshInputMethod(
      &im, state_,
      [this](const std::string& e, const std::string& outcome) {
        if (diag_) diag_->recordOutcome(e, outcome);
      },
      [this] { updateInputMethodAutomatically(); });
}

// The input method: its quit handler, Listen, its state and the update check. Keyboard
// ranking and the keyboard settings are applied by the keyboard wiring.
void App::startInputMethod() {
  if (!ime_) return;
  onQuit("input_method", [this] { closeInputMethod(); });
  configureKeyboardRanking();
  if (auto err = ime_->Listen()) Record("ime_listen", err);
  state_.InputMethod = InputMethodStateWord(ime_->Observed());
  if (auto err = ime_->ApplyKeyboard(state_.Preferences.Keyboard, state_.Preferences.HoldKey)) Record("keyboard_settings", err);
  spawnJoined([this] {
    const bool available = ime_->UpdateAvailable();
    Post([this, available] {
      state_.InputMethodUpdate = available;
      updateInputMethodAutomatically();
    });
  });
}

// The vocabulary store into the snapshot and State.
void App::loadVocabulary(bool create) {
  VocabularySources v;
  v.Path = platform::JoinPath(opts_.DataDir, "vocabulary.bin");
  auto key = secrets::KeyPath(app_name_, "vocabulary-key");
  if (!key) {
    Record("vocabulary_key", key.error());
    return;
  }
  v.KeyFile = *key;
  v.Record = [this](const std::string& e, const support::Err& f) { Record(e, f); };
  v.Publish = [this](const std::vector<vocabulary::Entry>& entries) { queueKeyboardVocabulary(entries); };
  v.Notice = [this](const std::string& event, const support::Err& why, const std::string& message,
                    const std::string& path) { noteData({event, why, message, path}); };
  bootstrap::loadVocabulary(create, v, snapshot_, state_);
}

}  // namespace tovami::bootstrap
