// Update reminders: once per release and state, at a quiet moment, a system notification when
// the user allows them, else a small window by the tray icon; "later" waits a day, "dismiss"
// never asks again for that key. Also the notification permission, asked at most once a run,
// and the one router of the program's notification actions. UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/bootstrap/update_policy.h"
#include "platform/notifications.h"

namespace tovami::bootstrap {

// What the reminders need of the shell beyond the policy's.
class ReminderShell {
 public:
  virtual ~ReminderShell() = default;
  virtual bool AllowPrereleases() = 0;
  // Onboarding completed and its window closed.
  virtual bool Onboarded() = 0;
  // The catalogue text of `key` in the interface language.
  virtual std::string Text(const std::string& key) = 0;
  // The reminder flyout by the tray icon; false when there is no tray icon. The shell calls
  // ReminderClosed when the window goes.
  virtual bool OpenReminderWindow() = 0;
  virtual void CloseReminderWindow() = 0;
  virtual void OpenUpdate() = 0;
  virtual void ProductNotificationAction(const std::string& id, const std::string& action) = 0;
  virtual void ConfigureProductNotifications() {}
  // Asking the user for the permission is possible: online, not automated, standard profile.
  virtual bool MayAskPermission() { return true; }
};

class UpdateReminders {
 public:
  UpdateReminders(UpdatePolicy& policy, Updates& updates, std::shared_ptr<platform::Notifier> notifier,
                  ReminderShell& shell, PostFunc post, support::Clock& clock = support::Clock::Real());
  ~UpdateReminders();

  std::string ReminderKey() const;
  void Step(support::WallTime now);
  void ShowReminder();
  void CloseReminder();
  void ReminderClosed();
  void ShowNotification(const std::string& key);
  void ClearNotification();
  void RefreshPermission();
  void RequestPermission();
  void ApplyPermission(const std::string& answer, const support::Err& err);
  void NotificationAction(const std::string& id, const std::string& action);
  void LaterUpdate();
  void DismissUpdateReminder();

  // "" before the first answer, then "unknown", "allowed", "denied", "unsupported" or "failed".
  const std::string& Permission() const { return permission_; }
  bool Notifying() const { return notifying_; }
  const std::string& Notification() const { return notification_; }

 private:
  void Post(std::function<void()> fn);

  UpdatePolicy& policy_;
  Updates& updates_;
  std::shared_ptr<platform::Notifier> notifier_;
  ReminderShell& shell_;
  PostFunc post_;
  support::Clock& clock_;
  std::string permission_;
  bool window_ = false;
  std::string notification_;
  bool notifying_ = false;
  bool permission_pending_ = false;
  bool permission_checked_ = false;
  bool permission_attempted_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace tovami::bootstrap
