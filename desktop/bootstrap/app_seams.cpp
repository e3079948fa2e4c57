// The start-up steps whose pieces are built by other parts of the shell: each is a narrow
// seam that does nothing here until its part fills it in.
#include "desktop/bootstrap/app.h"

namespace tovami::bootstrap {

// The coordinator's listeners: the recorder's session log, then the keyboard-speech priority
// rule and the posted `apply` (dictation events into State).
void App::subscribeCoordinator() {}

// The automation harness's observer and control socket.
support::Err App::startHarness() { return nullptr; }

// The model runtime, local rewrite, ranker and cloud status listeners; the polish start
// without downloading; the cloud service's Load task.
void App::startStatusListeners() {}

// Quit: cancel the polish start, disable the local rewrite and ranker services.
void App::stopPolish() {}

// Quit: cancel any dictation, stop the level monitor, close microphone and model runtime.
void App::stopDictation() {}

// The permission refresh and its poll, the device list (the platform layer).
void App::refreshPermissions() {}
void App::startPermissionPoll() {}
void App::stopPermissionPoll() {}
void App::refreshDevicesAsync() {}

// The input method: its quit handler, ranking, Listen, state, keyboard settings, update check.
void App::startInputMethod() {}

// The vocabulary store into the snapshot and State.
void App::loadVocabulary(bool) {}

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
void App::cancelDictation() {}
void App::stopMonitor() {}
void App::resetMicrophone() {}

// The what's-new slides between the last seen version and this one.
void App::showWhatsNew() {}

}  // namespace tovami::bootstrap
