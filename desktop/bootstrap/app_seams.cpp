// The start-up steps whose pieces are built by other parts of the shell: each is a narrow
// seam that does nothing here until its part fills it in.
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

// The coordinator's listeners: the recorder's session log, then the keyboard-speech priority
// rule and the posted `apply` (dictation events into State).
void App::subscribeCoordinator() {}

// The automation harness's observer and control socket.
support::Err App::startHarness() { return nullptr; }

// The model runtime, local rewrite and cloud status listeners, the polish start without
// downloading and the cloud service's Load task belong to the model and polish activation;
// the ranker's status goes into State here, at once and on every change.
void App::startStatusListeners() {
  if (!keyboardModel_) return;
  auto apply = [this](const keyboardmodel::Status& st) {
    auto& k = state_.KeyboardModel;
    k.State = st.State;
    k.Phase = st.Phase;
    k.Done = st.Done;
    k.Total = st.Total;
    k.Failure = st.Failure;
    k.Installed = st.Installed;
    k.SizeBytes = st.SizeBytes;
  };
  keyboardModel_->OnStatus([this, apply](const keyboardmodel::Status& st) { Post([apply, st] { apply(st); }); });
  apply(keyboardModel_->CurrentStatus());
}

// Quit: cancel the polish start, disable the local rewrite and ranker services.
void App::stopPolish() {
  if (rewriter_) rewriter_->Disable();
  if (keyboardModel_) keyboardModel_->Disable();
}

// Quit: cancel any dictation, stop the level monitor, close the microphone and the model runtime.
void App::stopDictation() {
  if (core_) core_->CancelMode(domain::InputMode());
  stopMonitor();
  if (mic_) mic_->Close();
  if (manager_) manager_->Close();
}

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

// The hold key's consent check and the automatic input-method update.
void App::refreshHoldConsent(const Consent&) {}
void App::updateInputMethodAutomatically() {}

// The input method: its quit handler, Listen, its state and the update check. Keyboard
// ranking and the keyboard settings are applied by the keyboard wiring.
void App::startInputMethod() {
  if (!ime_) return;
  app_->OnQuit([this] { ime_->Close(); });
  configureKeyboardRanking();
  if (auto err = ime_->Listen()) Record("ime_listen", err);
  state_.InputMethod = InputMethodStateWord(ime_->Observed());
  spawnJoined([this] {
    const bool available = ime_->UpdateAvailable();
    Post([this, available] {
      state_.InputMethodUpdate = available;
      updateInputMethodAutomatically();
    });
  });
}

// Keyboard ranking over the candidate ranker and the keyboard settings of the input method.
void App::configureKeyboardRanking() {}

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
  bootstrap::loadVocabulary(create, v, snapshot_, state_);
}

// The keyboard vocabulary publisher.
void App::queueKeyboardVocabulary(const std::vector<vocabulary::Entry>&) {}

// The update machinery with or without its source, and the pending notification action.
void App::startUpdates(bool) {}

// Hold keys and the selection watch.
void App::startHoldKey() {}
void App::stopHoldKey() {}
void App::syncSelectionWatch(bool, bool) {}
void App::stopSelectionWatch() {}

// The clipboard history.
void App::startClipboard() {}

// The recognition bundles and the model activation.
std::vector<ui::runtime::Bundle> App::bundles() { return {}; }
void App::activateModel(const support::Context&, const std::string&, bool) {}

// The capture reset's parts: the pending hold, the live dictation, the level monitor and the
// microphone's device reset.
void App::clearHold() {}
void App::cancelDictation() {
  if (core_) core_->CancelMode(domain::InputMode());
}
void App::stopMonitor() {
  if (monitor_) monitor_->stop();
  else state_.MonitorLevels.clear();
}
void App::resetMicrophone() {
  if (mic_) mic_->Reset();
}

// The harness's scripted audio, gated finalizer and counting targets replace audio_,
// finalizer_, targetProvider_ and input_ here.
void App::wrapForHarness() {}

// The polish router over the local and cloud rewriters; none until it is composed.
std::shared_ptr<ports::Rewriter> App::rewriter() { return nullptr; }
// Edit learning and the recalled vocabulary entries.
bool App::learning() { return false; }
void App::recalled(std::vector<domain::Replacement>) {}
void App::learnEdit(const application::EditReport&) {}

// The cloud actions' record of a failed model listing.
void App::recordCloudModelFailure(const std::string& code, int) {
  Record("cloud_models", support::NewError(code));
}

// The window action ToggleDictation.
void App::toggleDictation() {
  if (core_) core_->Toggle();
}

// The what's-new slides between the last seen version and this one.
void App::showWhatsNew() {}

}  // namespace tovami::bootstrap
