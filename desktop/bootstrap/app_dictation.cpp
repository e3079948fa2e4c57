// Dictation in the shell: the coordinator's listeners, the harness, model and polish status,
// hold keys, keyboard wiring and edit learning.
#include "desktop/bootstrap/app.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/keyboardmodel/keyboardmodel.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/rewriting/service.h"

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

// The hold key's consent check.
void App::refreshHoldConsent(const Consent&) {}

// Keyboard ranking over the candidate ranker and the keyboard settings of the input method.
void App::configureKeyboardRanking() {}

// The keyboard vocabulary publisher.
void App::queueKeyboardVocabulary(const std::vector<vocabulary::Entry>&) {}

// Hold keys.
void App::startHoldKey() {}
void App::stopHoldKey() {}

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

// Edit learning and the recalled vocabulary entries.
bool App::learning() { return false; }
void App::recalled(std::vector<domain::Replacement>) {}
void App::learnEdit(const application::EditReport&) {}

// The window action ToggleDictation.
void App::toggleDictation() {
  if (core_) core_->Toggle();
}

}  // namespace tovami::bootstrap
