// The shell's account side: the account commands and their results in State.Account, the
// background account maintenance, the usage upload schedule and the product notifications,
// with the UI-thread queue they hand results to. Everything here runs on the UI thread
// except the tasks, which only post. The full shell composes this object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/application/preferences.h"
#include "core/domain/usage.h"
#include "core/support/clock.h"
#include "core/support/context.h"
#include "core/support/error.h"
#include "desktop/infrastructure/usageupload/usageupload.h"
#include "desktop/internal/account/service.h"
#include "desktop/internal/center/center.h"
#include "desktop/internal/productnotifications/service.h"
#include "platform/http_client.h"
#include "platform/notifications.h"

namespace tovami::bootstrap {

// The UI thread's queue: posting never blocks; the UI thread drains in posting order.
class UiQueue {
 public:
  void Post(std::function<void()> fn);
  // Runs everything queued so far, in order, and then the repaint hook; the count run.
  std::size_t Drain();
  // Waits until something is queued or `timeout` passes.
  bool WaitReady(support::Duration timeout);
  std::function<void()> Repaint;

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool signalled_ = false;
};

struct AccountWaitlist {
  std::string Phase;  // "joining", then the service's status or "error"
  std::string EntryID;
  std::string Code;
  int HTTPStatus = 0;
};

struct AccountSignOut {
  bool Attempted = false;
  bool RefreshTokenDeleted = false;
  bool RevokeAttempted = false;
  bool Revoked = false;
  std::string RevokeDetail;
};

// The account as the interface sees it.
struct AccountView {
  std::string Issuer;
  std::string Portal;
  bool Disabled = false;
  bool WaitlistDisabled = false;
  std::string Phase = "signed_out";  // "signing_in", "signed_in", "refreshing", "signing_out"
  std::string Subject;
  std::string Name;
  std::string Email;
  std::string Picture;
  std::string PictureData;
  std::string Locale;
  bool HostedSync = false;
  bool UsageReporting = false;
  std::string UsageSharing;  // "", "undecided", "shared", "not_shared"
  bool UsageLoading = false;
  bool UsageSaving = false;
  std::string ErrorCode;
  std::string ErrorDetail;
  AccountWaitlist Waitlist;
  AccountSignOut SignOut;
  std::string Credential;  // "", "checking", "stored", "absent", "unreadable"
};

struct State {
  application::Preferences Preferences;
  AccountView Account;
  struct {
    // "", then "unknown", "allowed", "denied", "unsupported" or "failed".
    std::string Permission;
  } UpdateNotifications;
  struct {
    std::string Section;
    std::uint64_t Seq = 0;
  } Focus;
};

// The diagnostics recorder as the shell uses it.
class ShellDiagnostics {
 public:
  virtual ~ShellDiagnostics() = default;
  virtual void Record(const std::string& event, const support::Err& err) = 0;
  virtual void RecordOutcome(const std::string& event, const std::string& outcome) = 0;
};

struct AppOptions {
  bool Offline = false;  // TOVAMI_OFFLINE
  bool Harness = false;  // the automation harness runs
  std::string DataDir;
  center::Profile Profile;
  // The profile is the product's own (the entry sets it from center::Standard).
  bool Standard = false;
  // The account configuration's client, used by the usage upload and the notifications.
  std::shared_ptr<platform::HttpClient> AccountHTTP;
  // The process's general client, used for the account picture.
  std::shared_ptr<platform::HttpClient> GeneralHTTP;
};

struct AppParts {
  std::unique_ptr<account::Service> Accounts;  // none when accounts are disabled
  std::function<support::Err(const application::Preferences&)> SavePreferences;
  ShellDiagnostics* Diagnostics = nullptr;
  std::shared_ptr<platform::Notifier> Notifier;
  std::function<support::Err(const std::string&)> OpenURL;  // web pages in the browser
  std::function<void()> OpenSettings;
  // The update machinery's calm, the permission steps and the update router, when present.
  std::function<bool()> UpdateBusy;
  std::function<bool()> UpdateApplying;
  std::function<void()> RequestPermission;
  std::function<void()> RefreshPermission;
  std::function<void(const std::string&, const std::string&)> UpdateAction;
  support::Clock* Clock = nullptr;
  std::function<std::uint64_t()> Jitter;  // uniform random 64-bit values; default std::random_device
};

class App {
 public:
  App(AppOptions options, AppParts parts, application::Preferences preferences);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's services the account side relies on.
  void Post(std::function<void()> fn);
  UiQueue& Queue() { return queue_; }
  State& state() { return state_; }
  void Record(const std::string& event, const support::Err& err);
  bool SavePreferences(const application::Preferences& prefs);
  account::Service* Accounts() { return accounts_.get(); }
  support::Clock& clock() { return clock_; }

  // At ready, in this order: pending update action, notifications, usage upload, maintenance.
  void Ready();
  // The framework's quit: schedules end, running work is cancelled.
  void Quit();

  // Account commands.
  void SignIn(bool share_usage);
  void CancelSignIn();
  void RefreshAccount();
  void SignOut();
  void JoinHostedSyncWaitlist();
  void CheckStoredAccount();
  void SetUsageSharing(bool on);
  void refreshAccount(bool background);
  std::uint64_t accountGeneration();
  bool accountLive(std::uint64_t generation);

  // Account maintenance.
  void startAccountMaintenance();
  void maintainAccount(support::WallTime now);
  static bool accountRetryable(const support::Err& err);
  struct Maintenance {
    support::WallTime next{};
    support::Duration retry{};
    bool stopped = false;
  };
  const Maintenance& maintenance() const { return maintenance_; }

  // Usage upload.
  void startUsageUpload();
  void recordUsageUpload(support::WallTime now, const std::optional<domain::Usage>& usage);
  void flushUsageUpload(support::WallTime now);
  struct UsageUploadView {
    bool configured = false;
    bool busy = false;
    support::WallTime next{};
    support::Duration retry{};
    std::string deniedToken;
    std::string path;
  };
  UsageUploadView usageUpload() const;

  // Product notifications.
  void startProductNotifications();
  void configureProductNotifications();
  void pollProductNotifications();
  void suspendProductNotifications();
  void productNotificationAction(const std::string& id, const std::string& action);
  bool productNotificationsAvailable() const;
  internal::productnotifications::Service* productNotifications() { return product_.get(); }
  const std::vector<std::pair<std::string, std::string>>& pendingProductActions() const { return pending_product_; }

  // The update reminders' router, once the update machinery exists.
  void SetUpdateAction(std::function<void(const std::string&, const std::string&)> fn) {
    parts_.UpdateAction = std::move(fn);
  }
  // The one router of system-notification actions.
  void notificationAction(const std::string& id, const std::string& action);
  bool notificationLaunch() const { return notification_launch_; }
  const std::pair<std::string, std::string>& pendingUpdateAction() const { return pending_update_; }

 private:
  // Account generations.
  std::pair<support::Context, std::uint64_t> beginAccount();
  bool accountReady(std::uint64_t generation, const support::Context& ctx);
  void finishAccount(const support::Err& err, const account::Session& session);
  void finishCredential(std::uint64_t generation, bool stored, const support::Err& err);
  void finishSignOut(const account::SignOutResult& result, const support::Err& err);
  void finishWaitlist(const account::WaitlistResult& result, const support::Err& err);
  void applySession(const std::string& phase, const account::Session& session);
  void persistAccountDisplay(const std::string& issuer, const std::string& subject, const std::string& name,
                             const std::string& email);
  void clearAccountProfile();
  void loadUsageSharing();
  void loadAccountPicture(const std::string& address);
  void setErrorPair(const support::Err& err);
  std::optional<account::Session> serviceSession() const;
  // Runs `fn` on a task of its own; tasks are waited for at destruction.
  void Spawn(std::function<void()> fn);

  // Maintenance.
  void renewed(support::WallTime now, const account::Session& session);
  void failed(support::WallTime now);
  void finishBackgroundRefresh(const support::Err& err, const account::Session& session);
  bool maintenanceOff() const;

  // Usage upload.
  void suspendUsageUpload();
  void configureUsageUpload(const account::Session& session);
  void finishUsageUpload(std::uint64_t epoch, const std::vector<usageupload::Day>& accepted, const support::Err& err,
                         support::WallTime now);

  void finishProductNotificationAction(std::uint64_t generation, const std::string& action, const support::Err& err);
  bool updateCalm() const;
  friend class ProductTransport;

  AppOptions options_;
  AppParts parts_;
  support::Clock& clock_;
  UiQueue queue_;
  State state_;
  std::unique_ptr<account::Service> accounts_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex account_mu_;
  std::uint64_t account_seq_ = 0;
  std::optional<support::CancelFunc> account_cancel_;
  bool share_on_sign_in_ = false;

  Maintenance maintenance_;
  std::mt19937_64 jitter_{std::random_device{}()};

  struct UsageUploadState {
    account::Session session;
    usageupload::Ledger ledger;
    std::string path;
    std::optional<usageupload::Client> client;
    std::optional<support::CancelFunc> cancel;
    std::uint64_t epoch = 0;
    support::WallTime next{};
    support::Duration retry{};
    bool busy = false;
    std::string deniedToken;
  } upload_;

  std::unique_ptr<internal::productnotifications::Service> product_;
  std::vector<std::pair<std::string, std::string>> pending_product_;
  std::pair<std::string, std::string> pending_update_;
  bool notification_launch_ = false;

  std::unique_ptr<support::Timer> maintenance_ticker_, upload_ticker_, product_ticker_;
  bool quitting_ = false;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace tovami::bootstrap
