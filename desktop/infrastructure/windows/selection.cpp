#include "desktop/infrastructure/windows/selection.h"

#include <memory>
#include <mutex>

#include "core/domain/errors.h"
#include "platform/desktop/pointer.h"

namespace tovami::windows {
namespace {

using domain::ErrorCode;

support::Err Unavailable() { return domain::Fail(ErrorCode::kTargetUnsupported, "selection unavailable"); }

// The focused element and up to five ancestors, nearest first; empty without a focus.
std::vector<desktop::Element> Walk(desktop::Desktop& d) {
  std::vector<desktop::Element> out;
  const auto window = d.Foreground();
  if (window == 0) return out;
  auto focused = d.FocusedElement(d.ProcessOf(window));
  if (!focused) return out;
  out.push_back(*focused);
  for (auto& up : d.Ancestors(focused->ref, kLongestWalk - 1)) out.push_back(std::move(up));
  return out;
}

bool Password(const desktop::Element& e) { return e.role == "password text"; }

struct Watch {
  std::mutex mu;
  std::function<void()> callback;
  std::unique_ptr<desktop::ButtonHook> hook;
};

Watch& TheWatch() {
  static Watch* watch = new Watch();
  return *watch;
}

}  // namespace

support::Result<SelectedText> ReadSelectedText(desktop::Desktop& d) {
  const auto walk = Walk(d);
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const auto& e = walk[i];
    if (Password(e)) return SelectedText{"", true};
    if (!e.has_text) continue;
    auto text = d.SelectedText(e.ref);
    // A failing ancestor ends the walk quietly; the focused element's failure is reported.
    if (!text) {
      if (i == 0) return support::Fail(Unavailable());
      return SelectedText{};
    }
    return SelectedText{*text, false};
  }
  return SelectedText{};
}

DipRect SelectedTextAnchor(desktop::Desktop& d) {
  for (const auto& e : Walk(d)) {
    if (Password(e)) return {};
    if (!e.has_text) continue;
    auto r = d.SelectionBounds(e.ref);
    if (!r || r->right <= r->left || r->bottom <= r->top) return {};
    return HistoryDIP(r->left, r->top, r->right, r->bottom, d.Dpi());
  }
  return {};
}

support::Err StartSelectionWatch(std::function<void()> callback, const std::string& display) {
  StopSelectionWatch();
  auto& w = TheWatch();
  {
    std::lock_guard lock(w.mu);
    w.callback = std::move(callback);
  }
  auto hook = desktop::ButtonHook::Start(
      [&w] {
        std::function<void()> cb;
        {
          std::lock_guard lock(w.mu);
          cb = w.callback;
        }
        if (cb) cb();
      },
      display);
  std::lock_guard lock(w.mu);
  if (!hook) {
    w.callback = nullptr;
    return domain::Fail(ErrorCode::kDeviceUnavailable, "mouse hook");
  }
  w.hook = std::move(*hook);
  return nullptr;
}

void StopSelectionWatch() {
  auto& w = TheWatch();
  std::unique_ptr<desktop::ButtonHook> hook;
  {
    std::lock_guard lock(w.mu);
    hook = std::move(w.hook);
    w.callback = nullptr;
  }
  hook.reset();  // joins the watch thread, outside the lock its callback takes
}

}  // namespace tovami::windows
