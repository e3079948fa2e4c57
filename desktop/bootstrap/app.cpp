#include "desktop/bootstrap/app.h"

#include <thread>

#include "desktop/infrastructure/browser/browser.h"
#include "desktop/infrastructure/diagnostics/recorder.h"
#include "desktop/bootstrap/diagnostics_port.h"
#include "desktop/bootstrap/run_rules.h"
#include "desktop/infrastructure/audio/microphone.h"
#include "desktop/infrastructure/modelruntime/manager.h"
#include "desktop/infrastructure/provision/store.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/windows/capture.h"
#include "platform/app/tray.h"

namespace tovami::bootstrap {

// Builds and tears down the application hub, and carries the paths its other parts share: work for
// the UI queue, background tasks, diagnostics events, preference saves and notification actions.
// Background threads are counted under tasks_mu_, and the destructor waits for that count to reach
// zero before it stops the queue and drops the windows. Preferences are kept in both state_ and
// snapshot_. An update action that arrives before its router is set is held until StartServices
// replays it.
App::App(AppOptions options, AppParts parts, application::Preferences preferences)
    : options_(std::move(options)), parts_(std::move(parts)),
      clock_(parts_.Clock ? *parts_.Clock : support::Clock::Real()),
      queue_(parts_.RunOnMain ? parts_.RunOnMain : UiThreadQueue::RunOnMain([](std::function<void()>) { return false; }),
             [this] { Invalidate(); }),
      snapshot_(preferences), account_(options_, parts_, state_, clock_, account_port_) {
  state_.Preferences = std::move(preferences);
  // Web pages open in the user's browser through its opener.
  if (!parts_.OpenURL) parts_.OpenURL = [](const std::string& url) { return browser::Open(url); };
}

App::~App() {
  // Cancelled first, so that tasks watching StopContext can end before the wait on tasks_ below.
  stop_.second();
  // The harness socket, the hold-key hook and the polish start end before the coordinator goes.
  TeardownDictation();
  // The pollers and the dictation go before what they use; a waiting export chooser answers.
  if (chooser_) chooser_->Release();
  if (poll_) poll_->Stop();
  monitor_.reset();
  core_.reset();
  CloseDiagnostics();
  Quit();
  account_.Cancel();
  {
    std::unique_lock lock(tasks_mu_);
    tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
  }
  // The loop has ended (or never ran): a batch in flight is dropped and its waiters released.
  queue_.Stop();
  tray_.reset();
  player_.reset();
  // Keyed by raw window pointers, so it is emptied before the handles below let go of the windows.
  views_.clear();
  panel_ = tray_hint_ = overlay_ = settings_ = onboarding_ = feedback_ = clipboard_ = nullptr;
  app_.reset();
}

void App::Post(std::function<void()> fn) { queue_.Post(std::move(fn)); }

bool App::PostWait(std::function<void()> fn) { return queue_.PostWait(std::move(fn)); }

void App::Spawn(std::function<void()> fn) {
  {
    // Counted before the thread starts, so the destructor cannot miss a task that has yet to run.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Notifying under the lock keeps the destructor from seeing zero and destroying tasks_cv_
    // while this thread still uses it.
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }).detach();
}

void App::Record(const std::string& event, const support::Err& err) {
  if (parts_.Diagnostics) parts_.Diagnostics->Record(event, err);
}

void App::Observe(const ports::Diagnostic& diagnostic) {
  if (diag_) diag_->Observe(diagnostic);
}

domain::InputMode App::DictationMode() {
  ModeInputs in;
  // A live harness decides alone; the stored mode counts only without one.
  in.Harness = harness_ ? harness_->RouteOverride() : harness_mode_;
  if (ime_) in.SelectedForSession = [this] { return ime_->SelectedForSession(); };
  if (targets_) in.NoInput = [this] { return targets_->NoInput(); };
  return bootstrap::DictationMode(in);
}

bool App::SavePreferences(const application::Preferences& prefs) {
  if (pref_store_) {
    const bool saved = bootstrap::SavePreferences(*pref_store_, snapshot_, state_, prefs,
                                       [this](const std::string& e, const support::Err& f) { Record(e, f); });
    return saved;
  }
  if (parts_.SavePreferences) {
    // A failed save returns before either copy changes; with no callback set, the change lives in
    // memory only.
    if (support::Err err = parts_.SavePreferences(prefs)) {
      Record("preferences_save", err);
      return false;
    }
  }
  snapshot_.SetPreferences(prefs);
  state_.Preferences = prefs;
  return true;
}

void App::StartServices() {
  // The update machinery exists by now; a pair that still finds none is dropped.
  if (!pending_update_.first.empty()) {
    auto pair = pending_update_;
    NotificationAction(pair.first, pair.second);
    // Cleared after the call, because NotificationAction stores the same pair again when there is
    // still no router.
    pending_update_ = {};
  }
  account_.Start();
}

void App::Quit() { account_.Quit(); }

void App::NotificationAction(const std::string& id, const std::string& action) {
  notification_launch_ = true;
  // Matches at position 0 only: "tovami.product.x" goes to the account side, "x.tovami.product."
  // does not.
  if (id.rfind("tovami.product.", 0) == 0) {
    ProductNotificationAction(id, action);
    return;
  }
  if (!parts_.UpdateAction) {
    // Holds one pair, so a later action replaces an earlier one still waiting.
    pending_update_ = {id, action};
    return;
  }
  parts_.UpdateAction(id, action);
}

}  // namespace tovami::bootstrap
