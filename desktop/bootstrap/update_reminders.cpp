/*
 * Turns the update machine's phase into at most one visible reminder at a time. Step filters on
 * phase, permission and the saved record, saves a new record through the policy, and only then
 * shows a notification or the window. Notifier calls run on UpdateTasks and their answers return
 * through post_, where a weak pointer to alive_ tells whether the object may still be touched. An
 * answer must have reached ApplyPermission before Step can show anything, because permission_
 * starts empty.
 */
#include "desktop/bootstrap/update_reminders.h"

#include <thread>

#include "desktop/infrastructure/storeformat/storeformat.h"

namespace tovami::bootstrap {

namespace {

using namespace std::chrono_literals;

// The search resumes behind the inserted text, so a version that contained the slot itself could
// not loop. With "2.0" in "Version {version} is available", the slot at 8 is replaced and the next
// search starts at 11.
std::string Format(std::string text, const std::string& version) {
  const std::string slot = "{version}";
  for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + version.size())) {
    text.replace(at, slot.size(), version);
  }
  return text;
}

}  // namespace

UpdateReminders::UpdateReminders(UpdatePolicy& policy, Updates& updates, std::shared_ptr<platform::Notifier> notifier,
                                 ReminderShell& shell, PostFunc post, support::Clock& clock)
    : policy_(policy), updates_(updates), notifier_(std::move(notifier)), shell_(shell), post_(std::move(post)),
      clock_(clock) {}

UpdateReminders::~UpdateReminders() = default;

void UpdateReminders::Post(std::function<void()> fn) {
  post_([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

// The key names both the saved record and the system notification. "staged" and "ready" share one
// ending, so moving between them does not remind again: stable, 2.0 and "staged" give
// "tovami.update.stable.2.0.ready".
std::string UpdateReminders::ReminderKey() const {
  const Update& st = updates_.State();
  bool ready = st.Phase == "staged" || st.Phase == "ready";
  return std::string("tovami.update.") + (shell_.AllowPrereleases() ? "beta" : "stable") + "." + st.Version + "." +
         (ready ? "ready" : "available");
}

void UpdateReminders::Step(support::WallTime now) {
  if (policy_.Failed() || notifying_ || !shell_.Onboarded()) return;
  const std::string& phase = updates_.State().Phase;
  if (phase != "available" && phase != "staged" && phase != "ready") return;
  if (permission_.empty() || permission_ == "unknown") {
    RequestPermission();
    // An empty permission stops here until the first answer arrives. An "unknown" one goes on to
    // the window as soon as no question is in flight.
    if (permission_pending_ || !permission_checked_) return;
  }
  std::string key = ReminderKey();
  for (const auto& r : policy_.Saved().Reminders) {
    if (r.Key != key) continue;
    if (r.Dismissed) return;
    // A pause set at t ends at t+24h: a step at t+23h stops here, one at t+25h passes this line
    // and the next and reminds again.
    if (!r.Later.IsZero() && now < storeformat::ToWall(r.Later)) return;
    if (!r.Submitted.IsZero() && r.Later.IsZero()) return;
  }
  // The record is saved before anything is shown, so a failed save shows nothing instead of
  // reminding on each step. Clearing Later ends the pause, and the new Submitted then keeps this
  // key quiet.
  if (policy_.SaveReminder(key, [&](updatestate::Reminder& r) {
        r.Submitted = storeformat::FromWall(now);
        r.Later = {};
      })) {
    return;
  }
  if (permission_ == "allowed") {
    ShowNotification(key);
  } else {
    ShowReminder();
  }
}

void UpdateReminders::ShowReminder() {
  if (window_) return;
  updates_.State().ReminderVisible = true;
  window_ = shell_.OpenReminderWindow();
  if (!window_) updates_.State().ReminderVisible = false;
}

void UpdateReminders::CloseReminder() {
  if (window_) shell_.CloseReminderWindow();
  window_ = false;
  updates_.State().ReminderVisible = false;
}

// The window is already gone, so the shell is not called back. The record keeps its Submitted
// time, so closing the window does not bring the same reminder back.
void UpdateReminders::ReminderClosed() {
  window_ = false;
  updates_.State().ReminderVisible = false;
}

void UpdateReminders::ClearNotification() {
  if (!notifier_) return;
  if (!notification_.empty()) {
    notifier_->Remove(notification_);
    notification_.clear();
  }
  // notification_ holds only the latest key; going through the saved records also withdraws
  // notifications shown under earlier ones.
  for (const auto& r : policy_.Saved().Reminders) notifier_->Remove(r.Key);
}

void UpdateReminders::ShowNotification(const std::string& key) {
  if (!notifier_) return;
  const Update& st = updates_.State();
  std::string body = st.Phase == "staged"  ? "FormatUpdateDownloaded"
                     : st.Phase == "ready" ? "FormatUpdateReady"
                                           : "FormatUpdateAvailable";
  platform::SystemNotification n{key,
                                 shell_.Text("UpdateNotificationTitle"),
                                 Format(shell_.Text(body), st.Version),
                                 true,
                                 "updates",
                                 {{"view", shell_.Text("UpdateView")}, {"later", shell_.Text("UpdateLater")}}};
  // A notification under another key, such as ".available" once the release is ".ready", would
  // otherwise stay beside the new one.
  if (!notification_.empty() && notification_ != key) notifier_->Remove(notification_);
  std::uint64_t generation = updates_.Generation();
  notification_ = key;
  notifying_ = true;
  // The task works on copies and its own share of the notifier; `this` is used only in the posted
  // part, after the alive check.
  UpdateTasks().Spawn([this, notifier = notifier_, n, post = post_, alive = std::weak_ptr<int>(alive_), generation, key] {
    support::Err err = notifier->Show(n);
    post([this, alive, notifier, err, generation, key] {
      if (!alive.lock()) {
        notifier->Remove(key);
        return;
      }
      // Cleared before the early return below, since Step does nothing while it is set.
      notifying_ = false;
      // The release, phase, channel or permission may have changed while Show ran. A notification
      // that no longer fits is withdrawn, and its error is not recorded.
      bool current = generation == updates_.Generation() && ReminderKey() == key && permission_ == "allowed" &&
                     !policy_.UpdateBusy() && !policy_.UpdateApplying();
      if (!current) {
        notifier->Remove(key);
        return;
      }
      if (err) {
        policy_.Record("update_notification", err);
        RefreshPermission();
      }
    });
  });
}

void UpdateReminders::RefreshPermission() {
  if (permission_pending_ || !notifier_) return;
  permission_pending_ = true;
  UpdateTasks().Spawn([this, notifier = notifier_, post = post_, alive = std::weak_ptr<int>(alive_)] {
    std::string answer = notifier->Permission();
    post([this, alive, answer] {
      if (!alive.lock()) return;
      // permission_pending_ is still set while the shell reacts to the answer, so a refresh
      // started from there returns at once.
      ApplyPermission(answer, nullptr);
      permission_pending_ = false;
    });
  });
}

void UpdateReminders::RequestPermission() {
  // A first answer from RefreshPermission is required, and one question at a time may be pending.
  if (!notifier_ || permission_pending_ || !permission_checked_ || permission_attempted_ || !shell_.MayAskPermission()) {
    return;
  }
  if ((!permission_.empty() && permission_ != "unknown") || !shell_.Onboarded() || policy_.UpdateBusy()) return;
  // Work that ended 1.5 s ago still counts as busy. permission_attempted_ is not set yet, so a
  // later call may still ask.
  if (policy_.UpdateApplying() || clock_.WallNow() - policy_.LastBusy() < 2s) return;
  permission_attempted_ = true;
  permission_pending_ = true;
  UpdateTasks().Spawn([this, notifier = notifier_, post = post_, alive = std::weak_ptr<int>(alive_)] {
    // The session's server grants or refuses by answering; there is no separate prompt.
    std::string answer = notifier->Permission();
    post([this, alive, answer] {
      if (!alive.lock()) return;
      ApplyPermission(answer, nullptr);
      permission_pending_ = false;
    });
  });
}

void UpdateReminders::ApplyPermission(const std::string& answer, const support::Err& err) {
  permission_checked_ = true;
  // An unexpected answer becomes "unknown", the only answer after which RequestPermission may
  // still ask.
  permission_ = (answer == "denied" || answer == "allowed" || answer == "unsupported") ? answer : "unknown";
  if (err) {
    policy_.Record("update_notification", err);
    permission_ = "failed";
  }
  shell_.ConfigureProductNotifications();
}

void UpdateReminders::NotificationAction(const std::string& id, const std::string& action) {
  if (id.rfind("tovami.product.", 0) == 0) {
    shell_.ProductNotificationAction(id, action);
    return;
  }
  // Only ids with a saved record are acted on; an action for any other key is ignored.
  bool known = false;
  for (const auto& r : policy_.Saved().Reminders) known = known || r.Key == id;
  if (!known) return;
  if (action.empty() || action == "view") {
    shell_.OpenUpdate();
  } else if (action == "later") {
    // The day counts from the click, and the record is the clicked notification's, which need not
    // be the current ReminderKey.
    auto later = storeformat::FromWall(clock_.WallNow() + 24h);
    policy_.SaveReminder(id, [&](updatestate::Reminder& r) { r.Later = later; });
    if (notifier_) notifier_->Remove(id);
    CloseReminder();
  }
}

void UpdateReminders::LaterUpdate() {
  auto later = storeformat::FromWall(clock_.WallNow() + 24h);
  policy_.SaveReminder(ReminderKey(), [&](updatestate::Reminder& r) { r.Later = later; });
  CloseReminder();
  ClearNotification();
}

// Only the current key is silenced: dismissing the ".available" reminder leaves the ".ready" one
// of the same release free to appear.
void UpdateReminders::DismissUpdateReminder() {
  policy_.SaveReminder(ReminderKey(), [](updatestate::Reminder& r) { r.Dismissed = true; });
  CloseReminder();
  ClearNotification();
}

}  // namespace tovami::bootstrap
