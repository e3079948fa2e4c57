// The window actions and controllers: polish router, clipboard history, selection watch
// and the input method's automatic update.
#include "desktop/bootstrap/app.h"

#include "desktop/bootstrap/shell_actions.h"

namespace tovami::bootstrap {

// The automatic input-method update.
void App::updateInputMethodAutomatically() {
  actions();
  actions_->updateInputMethodAutomatically();
}

// The selection watch.
void App::syncSelectionWatch(bool was, bool on) {
  actions();
  actions_->syncSelectionWatch(was, on);
}
// Quit: the selection watch and the permission guide stop.
void App::stopSelectionWatch() {
  actions();
  actions_->stopSelectionWatch();
}

// The clipboard history.
void App::startClipboard() {
  actions();
  actions_->startClipboard();
}

// The polish router over the local and cloud rewriters.
std::shared_ptr<ports::Rewriter> App::rewriter() {
  actions();
  return actions_->rewriter();
}
// The cloud actions' record of a failed model listing.
void App::recordCloudModelFailure(const std::string& code, int status) {
  if (parts_.Diagnostics) parts_.Diagnostics->RecordCloudModels(code, status);
}

// The windows' operations, made on first use (UI thread).
ui::runtime::Actions& App::actions() {
  if (!actions_) actions_ = std::make_shared<ShellActions>(*this);
  return *actions_;
}
ui::runtime::Store App::store() { return ui::runtime::Store{&state_, &actions()}; }

}  // namespace tovami::bootstrap
