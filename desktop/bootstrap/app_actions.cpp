// The window actions and controllers: polish router, clipboard history, selection watch
// and the input method's automatic update.
#include "desktop/bootstrap/app.h"

#include "desktop/bootstrap/shell_actions.h"

namespace tovami::bootstrap {

// The automatic input-method update.
void App::UpdateInputMethodAutomatically() {
  Actions();
  actions_->UpdateInputMethodAutomatically();
}

// The selection watch.
void App::SyncSelectionWatch(bool was, bool on) {
  Actions();
  actions_->SyncSelectionWatch(was, on);
}
// Quit: the selection watch and the permission guide stop.
void App::StopSelectionWatch() {
  Actions();
  actions_->StopSelectionWatch();
}

// The clipboard history.
void App::StartClipboard() {
  Actions();
  actions_->StartClipboard();
}

// The polish router over the local and cloud rewriters.
std::shared_ptr<ports::Rewriter> App::Rewriter() {
  Actions();
  return actions_->Rewriter();
}
// The cloud actions' record of a failed model listing.
void App::RecordCloudModelFailure(const std::string& code, int status) {
  if (parts_.Diagnostics) parts_.Diagnostics->RecordCloudModels(code, status);
}

// The windows' operations, made on first use (UI thread).
ui::runtime::Actions& App::Actions() {
  if (!actions_) actions_ = std::make_shared<ShellActions>(*this);
  return *actions_;
}
ui::runtime::Store App::Store() { return ui::runtime::Store{&state_, &Actions()}; }

}  // namespace tovami::bootstrap
