#include "desktop/infrastructure/windows/history_target.h"

#include "desktop/infrastructure/windows/keys.h"

namespace tovami::windows {
namespace {

support::Err Failure(const char* text) { return support::NewError(text); }

class Absent final : public clipboardos::Target {
 public:
  support::Err Activate() override { return Failure("clipboard target missing"); }
  clipboardos::AnchorRect Anchor() override { return {}; }
  support::Err Check() override { return Failure("clipboard target changed"); }
  void Close() override {}
  support::Err Paste(std::uint64_t) override { return Failure("clipboard target changed"); }
  bool Ready() override { return false; }
};

}  // namespace

std::unique_ptr<clipboardos::Target> AbsentHistoryTarget() { return std::make_unique<Absent>(); }

std::unique_ptr<HistoryTarget> HistoryTarget::Capture(Options options) {
  if (options.own_pid == 0) options.own_pid = desktop::CurrentProcessId();
  auto& d = *options.desktop;
  const auto window = d.Foreground();
  if (window == 0) return nullptr;
  const auto pid = d.ProcessOf(window);
  if (pid == options.own_pid) return nullptr;
  std::unique_ptr<HistoryTarget> t(new HistoryTarget(std::move(options)));
  t->window_ = window;
  t->process_ = pid;
  t->focus_ = d.FocusWindow();
  auto read = ReadHistoryInput(d, pid);
  if (read.decided && read.input) {
    t->input_ = read.input;
    t->secure_ = read.input->secure;
  }
  return t;
}

support::Err HistoryTarget::Check() {
  auto& d = *o_.desktop;
  if (d.Foreground() != window_ || secure_ || !input_ || !input_->editable || input_->secure ||
      d.FocusWindow() != focus_) {
    return Failure("clipboard target changed");
  }
  auto now = d.FocusedElement(process_);
  if (!now) return Failure("clipboard focus unavailable");
  if (now->role == "password text") return Failure("clipboard input became protected");
  if (now->ref != input_->element) return Failure("clipboard input changed");
  return nullptr;
}

support::Err HistoryTarget::Paste(std::uint64_t revision) {
  if (auto err = Check()) return err;
  if (!o_.clipboard || o_.clipboard->Revision() != revision) return Failure("clipboard ownership changed");
  if (!o_.keyboard || !PostCtrlV(*o_.keyboard)) return Failure("clipboard paste uncertain");
  return nullptr;
}

support::Err HistoryTarget::Activate() {
  if (!o_.desktop->Activate(window_)) return Failure("clipboard target activation denied");
  return nullptr;
}

bool HistoryTarget::Ready() { return o_.desktop->Foreground() == window_; }

void HistoryTarget::Close() { input_.reset(); }

clipboardos::AnchorRect HistoryTarget::Anchor() {
  if (!input_ || !input_->editable || input_->secure) return {};
  auto& d = *o_.desktop;
  HistoryRect r = input_->bounds;
  // The caret, when the focus is still where it was and the caret has a height.
  if (d.FocusWindow() == focus_) {
    if (auto caret = d.CaretBounds(input_->element); caret && caret->top < caret->bottom)
      r = {caret->left, caret->top, caret->right, caret->bottom};
  }
  const auto dip = HistoryDIP(r.Left, r.Top, r.Right, r.Bottom, d.Dpi());
  if (!dip.ok) return {};
  return {int(dip.x), int(dip.y), int(dip.width), int(dip.height), true};
}

}  // namespace tovami::windows
