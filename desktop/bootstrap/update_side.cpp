// The update side: the update machinery `Ready` composes (step 16) and the what's-new slides.
#include "desktop/bootstrap/update_side.h"

#include "desktop/ui/entities/whatsnew/whatsnew.h"
#include "platform/app/app.h"
#include "platform/reader_process.h"
#include "platform/updater/linux_updater.h"

#ifndef TOVAMI_UPDATE_FEED
#define TOVAMI_UPDATE_FEED ""
#endif
#ifndef TOVAMI_UPDATE_PUBLIC_KEY
#define TOVAMI_UPDATE_PUBLIC_KEY ""
#endif

namespace tovami::bootstrap {

UpdateSide::UpdateSide(State& state, AppParts& parts, const AppOptions& options, const std::string& data_dir,
                       const std::string& version, support::Clock& clock, UpdateHooks& hooks)
    : state_(state), parts_(parts), options_(options), data_dir_(data_dir), version_(version), clock_(clock),
      hooks_(hooks) {}

// Step 16 of `Ready`: the update state machine over the program's updater (or none), its
// channel, then the policy with its reminders.
void UpdateSide::Start(bool withSource) {
  // An updater set before Start is kept, so a caller can supply its own.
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
  updates_ = std::make_unique<bootstrap::Updates>(std::move(source), state_.Update, hooks_.GatedPost(), clock_);
  updates_->SetPrereleases(state_.Preferences.AllowPrereleaseUpdates);
  // Here policy_ and reminders_ stay null, which is why the methods below test them, and the
  // update hooks of `parts_` are left untouched. The machine then needs its own error record and
  // its own closing step at quit.
  if (!updates_->HasSource()) {
    updates_->record = [this](const std::string& e, const support::Err& err) { hooks_.Record(e, err); };
    hooks_.OnQuit("updates", [this] { updates_->Close(); });
    return;
  }
  // The policy refers to the machine and the reminders to both, so they are built in this order
  // and destroyed in reverse.
  policy_ = std::make_unique<bootstrap::UpdatePolicy>(*updates_, updater, hooks_, data_dir_, version_, hooks_.GatedPost(),
                                                      clock_);
  // The reminders' answers also show the notification permission.
  PostFunc reminderPost = [this, post = hooks_.GatedPost()](std::function<void()> fn) {
    // The permission is copied after `fn`, because `fn` is what applies the answer. Until the
    // reminders are built below, the pointer is null.
    post([this, fn = std::move(fn)] {
      fn();
      if (reminders_) state_.UpdateNotifications.Permission = reminders_->Permission();
    });
  };
  reminders_ = std::make_unique<bootstrap::UpdateReminders>(*policy_, *updates_, parts_.Notifier, hooks_, reminderPost,
                                                            clock_);
  // These hooks use policy_ and reminders_ without a null check, so they may be set only once both
  // exist.
  parts_.UpdateBusy = [this] { return policy_->UpdateBusy(); };
  parts_.UpdateApplying = [this] { return UpdateApplying(); };
  parts_.RequestPermission = [this] { reminders_->RequestPermission(); };
  parts_.RefreshPermission = [this] { reminders_->RefreshPermission(); };
  parts_.UpdateAction = [this](const std::string& id, const std::string& action) {
    reminders_->NotificationAction(id, action);
  };
  hooks_.OnBeforeQuit([this] { return policy_->MayQuit(); });
  hooks_.OnQuit("updates", [this] { policy_->Finished(); });
  hooks_.OnActivated([this](bool) { reminders_->RefreshPermission(); });
  // The reminders stay silent until this first answer is in. Each later activation reads the
  // permission again, so a change is picked up without a restart.
  reminders_->RefreshPermission();
  policy_->Schedule();
}

// Without a policy the machine's own Blocked decides; before Start there is neither, and the
// answer is false.
bool UpdateSide::UpdateApplying() {
  if (policy_) return policy_->UpdateApplying();
  return updates_ && updates_->Blocked();
}

void UpdateSide::RestartUpdate() {
  if (policy_) policy_->RestartUpdate();
}

void UpdateSide::CloseReminder() {
  if (reminders_) reminders_->CloseReminder();
}

void UpdateSide::RemindStep(support::WallTime now) {
  if (reminders_) reminders_->Step(now);
}

// The what's-new slides between the last seen version and this one (start-up).
void UpdateSide::ShowWhatsNew() {
  auto slides = ui::whatsnew::Between(ui::whatsnew::Releases(), state_.Preferences.WhatsNewSeen, version_);
  if (slides.empty()) return;
  state_.WhatsNew.Slides = std::move(slides);
  // Seq grows with each showing, even when the slides are the same as before.
  ++state_.WhatsNew.Seq;
  hooks_.Invalidate();
}

void UpdateSide::ShowWhatsNewSlides() {
  // An empty version_ falls back to the build's own, and DismissWhatsNew does the same, so both
  // work with one version.
  auto slides = ui::whatsnew::Latest(version_.empty() ? kAppVersion : version_);
  if (slides.empty()) return;
  state_.WhatsNew.Slides = std::move(slides);
  ++state_.WhatsNew.Seq;
  hooks_.Invalidate();
}

void UpdateSide::DismissWhatsNew() {
  const std::string running = version_.empty() ? kAppVersion : version_;
  state_.WhatsNew.Slides.clear();
  // Only ever forward: a newer seen version (a later build ran here) is kept.
  if (ui::whatsnew::Compare(state_.Preferences.WhatsNewSeen, running) < 0) {
    // The change is made on a copy, and the hook makes it the state's once it is saved. If saving
    // fails, the slides still close but WhatsNewSeen keeps its old value.
    application::Preferences next = state_.Preferences;
    next.WhatsNewSeen = running;
    hooks_.SavePreferences(next);
  }
  hooks_.Invalidate();
}

}  // namespace tovami::bootstrap
