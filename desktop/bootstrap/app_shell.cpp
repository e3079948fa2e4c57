// The shell's own steps: the update machinery, the system notifications and their actions,
// the final quit, the what's-new slides and the scene peek of the tray panel.
#include <cstdlib>

#include "desktop/bootstrap/app.h"
#include "desktop/infrastructure/tsf/registration.h"
#include "desktop/infrastructure/windows/capture.h"
#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "platform/clipboard.h"
#include "platform/notifications/dbus_notifier.h"
#include "platform/reader_process.h"
#include "platform/updater/linux_updater.h"
#include "platform/x11/x11_clipboard.h"

#ifndef TOVAMI_UPDATE_FEED
#define TOVAMI_UPDATE_FEED ""
#endif
#ifndef TOVAMI_UPDATE_PUBLIC_KEY
#define TOVAMI_UPDATE_PUBLIC_KEY ""
#endif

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

// Step 16 of `Ready`: the update state machine over the program's updater (or none), its
// channel, then the policy with its reminders.
void App::StartUpdates(bool withSource) {
  if (!updater && withSource) {
    platform::LinuxUpdaterConfig c;
    c.feed = TOVAMI_UPDATE_FEED;
    c.public_key = TOVAMI_UPDATE_PUBLIC_KEY;
    c.release = platform::app::ProductionRun();
    c.install = platform::ProgramFolder();
    c.version = kAppVersion;
    c.program = "tovami";
    c.http = options_.GeneralHTTP;
    updater = std::make_shared<platform::LinuxUpdater>(std::move(c));
  }
  std::shared_ptr<UpdateSource> source;
  if (withSource && updater) source = std::make_shared<PlatformUpdates>(updater);
  updates_ = std::make_unique<bootstrap::Updates>(std::move(source), state_.Update, GatedPost(), clock_);
  updates_->SetPrereleases(state_.Preferences.AllowPrereleaseUpdates);
  // No resource work while an update is put in place.
  resourcesHeld = [this] { return UpdateApplying(); };
  if (!updates_->HasSource()) {
    updates_->record = [this](const std::string& e, const support::Err& err) { Record(e, err); };
    OnQuit("updates", [this] { updates_->Close(); });
    return;
  }
  policy_ = std::make_unique<bootstrap::UpdatePolicy>(*updates_, updater, *this, opts_.DataDir, version_, GatedPost(), clock_);
  // The reminders' answers also show the notification permission.
  PostFunc reminderPost = [this, post = GatedPost()](std::function<void()> fn) {
    post([this, fn = std::move(fn)] {
      fn();
      if (reminders_) state_.UpdateNotifications.Permission = reminders_->Permission();
    });
  };
  reminders_ = std::make_unique<bootstrap::UpdateReminders>(*policy_, *updates_, parts_.Notifier, *this, reminderPost, clock_);
  parts_.UpdateBusy = [this] { return policy_->UpdateBusy(); };
  parts_.UpdateApplying = [this] { return UpdateApplying(); };
  parts_.RequestPermission = [this] { reminders_->RequestPermission(); };
  parts_.RefreshPermission = [this] { reminders_->RefreshPermission(); };
  SetUpdateAction([this](const std::string& id, const std::string& action) { reminders_->NotificationAction(id, action); });
  app_->OnBeforeQuit([this] { return policy_->MayQuit(); });
  OnQuit("updates", [this] { policy_->Finished(); });
  app_->OnActivated([this](bool) { reminders_->RefreshPermission(); });
  reminders_->RefreshPermission();
  policy_->Schedule();
}

bool App::UpdateApplying() {
  if (policy_) return policy_->UpdateApplying();
  return updates_ && updates_->Blocked();
}

void App::RestartUpdate() {
  if (policy_) policy_->RestartUpdate();
}

void App::CloseReminder() {
  if (reminders_) reminders_->CloseReminder();
}

void App::RemindStep(support::WallTime now) {
  if (reminders_) reminders_->Step(now);
}

void App::OnQuit(const char* name, std::function<void()> fn) {
  app_->OnQuit([this, name, fn = std::move(fn)] {
    quit_steps_.push_back(name);
    fn();
  });
}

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

// The what's-new slides between the last seen version and this one (start-up).
void App::ShowWhatsNew() {
  auto slides = ui::whatsnew::Between(ui::whatsnew::Releases(), state_.Preferences.WhatsNewSeen, version_);
  if (slides.empty()) return;
  state_.WhatsNew.Slides = std::move(slides);
  ++state_.WhatsNew.Seq;
  Invalidate();
}

void App::ShowWhatsNewSlides() {
  auto slides = ui::whatsnew::Latest(version_.empty() ? kAppVersion : version_);
  if (slides.empty()) return;
  state_.WhatsNew.Slides = std::move(slides);
  ++state_.WhatsNew.Seq;
  Invalidate();
}

void App::DismissWhatsNew() {
  const std::string running = version_.empty() ? kAppVersion : version_;
  state_.WhatsNew.Slides.clear();
  // Only ever forward: a newer seen version (a later build ran here) is kept.
  if (ui::whatsnew::Compare(state_.Preferences.WhatsNewSeen, running) < 0) {
    application::Preferences next = state_.Preferences;
    next.WhatsNewSeen = running;
    SavePreferences(next);
  }
  Invalidate();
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
