// The shell's own steps: the update machinery's start (the machinery and the what's-new slides
// are update_side.cpp's), the system notifications and their actions, the final quit and the
// scene peek of the tray panel.
#include <cstdlib>

#include "desktop/bootstrap/app.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/windows/capture.h"
#include "platform/clipboard.h"
#include "platform/notifications/dbus_notifier.h"
#include "platform/x11/x11_clipboard.h"

namespace tovami::bootstrap {

using namespace std::chrono_literals;

PostFunc App::GatedPost() {
  {
    std::lock_guard lock(gate_.gate->mu);
    if (!gate_.gate->app) gate_.gate->app = this;
  }
  return [gate = gate_.gate](std::function<void()> fn) {
    std::lock_guard lock(gate->mu);
    if (gate->app) gate->app->Post(std::move(fn));
  };
}

void App::StartNotifications() {
  // Without a session bus there is no notification server; connecting would start a bus of its
  // own for the display that outlives the program.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!parts_.Notifier && bus && *bus) {
    auto made = platform::DBusNotifier::Connect(app_name_.empty() ? "Tovami" : app_name_);
    if (made) parts_.Notifier = std::move(*made);
  }
  if (!parts_.Notifier) return;
  parts_.Notifier->OnAction([this, post = GatedPost()](const std::string& id, const std::string& action) {
    post([this, id, action] { NotificationAction(id, action); });
  });
}

// Step 16 of `Ready`: the update machinery (update_side.cpp).
void App::StartUpdates(bool withSource) {
  // No resource work while an update is put in place.
  resourcesHeld = [this] { return UpdateApplying(); };
  update_.Start(withSource);
}

void App::OnQuit(const char* name, std::function<void()> fn) {
  app_->OnQuit([this, name, fn = std::move(fn)] {
    quit_steps_.push_back(name);
    fn();
  });
}

void App::OnBeforeQuit(std::function<bool()> fn) { app_->OnBeforeQuit(std::move(fn)); }

void App::OnActivated(std::function<void(bool)> fn) { app_->OnActivated(std::move(fn)); }

void App::CloseInputMethod() {
  if (ime_) ime_->Close();
}

void App::StopClipboard() {
  if (clipboard_) clipboard_->Close();
  if (clipboardStop) clipboardStop();
  // After a paste still running has put the user's content back.
  auto hold = platform::ProcessClipboardLock().Take();
  bool lost = false;
  for (const auto& clip : std::exchange(x11_clipboards_, {}))
    lost = clip->Close() == platform::x11::Handover::kLost || lost;
  // Without a clipboard manager or our keeper, what we owned went with us: said, never silent.
  if (lost) NoteData({"clipboard_lost", nullptr, "DataClipboardLost", ""});
}

void App::PeekScene() {
  const std::uint64_t seq = ++scene_seq_;
  state_.SceneTarget = {};
  auto peek = scenePeek;
  if (!peek && targets_) {
    peek = [targets = targets_](const support::Context& ctx, std::uint64_t owner) { return targets->Peek(ctx, owner); };
  }
  if (!peek) return;
  const std::uint64_t owner = targets_ ? targets_->FocusOwner() : 0;
  SpawnJoined([this, seq, owner, peek = std::move(peek), post = GatedPost()] {
    auto [ctx, cancel] = support::WithTimeout(support::Context::Background(), clock_, 2s);
    auto got = peek(ctx, owner);
    cancel();
    post([this, seq, got = std::move(got)] {
      ++scene_answers_;
      if (seq != scene_seq_) return;  // a later peek answers instead
      if (got && !got->Sensitive) {
        state_.SceneTarget.Known = true;
        state_.SceneTarget.AppName = got->ApplicationName;
        state_.SceneTarget.Hints = got->SceneHints();
      }
      Invalidate();
    });
  });
}

}  // namespace tovami::bootstrap
