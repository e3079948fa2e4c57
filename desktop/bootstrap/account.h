// The account side of the shell: the account commands and their results in State.Account,
// account maintenance, the usage upload schedule and the product notifications, over the hooks
// it needs of the shell it lives in (the UI thread's queue, tasks, the preferences' save and the
// diagnostics); and the sign-in's browser and the account picture download it uses. The App
// holds one and forwards to it; its tests build one alone.
#pragma once

#include <cstdint>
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
#include "desktop/bootstrap/uiqueue/ui_queue.h"
#include "desktop/infrastructure/productnotifications/service.h"
#include "desktop/infrastructure/usageupload/usageupload.h"
#include "desktop/internal/account/service.h"
#include "desktop/internal/center/center.h"
#include "desktop/ui/shared/runtime/state.h"
#include "platform/http_client.h"
#include "platform/notifications.h"

namespace tovami::bootstrap {

// The one interface state; the account side writes its Account record.
using State = ui::runtime::State;
using AccountView = ui::runtime::Account;
using AccountWaitlist = ui::runtime::AccountWaitlist;
using AccountSignOut = ui::runtime::AccountSignOut;

// The diagnostics recorder as the shell uses it.
class ShellDiagnostics {
 public:
  virtual ~ShellDiagnostics() = default;
  virtual void Record(const std::string& event, const support::Err& err) = 0;
  virtual void RecordOutcome(const std::string& event, const std::string& outcome) = 0;
  // A failed listing of the cloud provider's models: its code and HTTP status (0 when none).
  virtual void RecordCloudModels(const std::string& failure, int httpStatus) = 0;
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
  // The UI thread's run-on-main (the framework's, or a test's loop); the queue hands it its batches.
  UiThreadQueue::RunOnMain RunOnMain;
};

// What the account side needs of the shell it lives in.
class AccountHooks {
 public:
  virtual ~AccountHooks() = default;
  // Runs `fn` on the UI thread; from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  // Runs `fn` on a task of its own, waited for before the shell goes.
  virtual void Spawn(std::function<void()> fn) = 0;
  // Saves the preferences and makes them the state's (false when they could not be saved).
  virtual bool SavePreferences(const application::Preferences& prefs) = 0;
  // Writes an event with the failure's code.
  virtual void Record(const std::string& event, const support::Err& err) = 0;
};

// The account side: everything on the UI thread except its tasks, which only post. `options`,
// `parts`, `state`, `clock` and `hooks` outlive it; it takes `parts.Accounts` and fills in
// `parts.Jitter` when none is given.
class AccountSide {
 public:
  AccountSide(const AppOptions& options, AppParts& parts, State& state, support::Clock& clock, AccountHooks& hooks);
  AccountSide(const AccountSide&) = delete;
  AccountSide& operator=(const AccountSide&) = delete;

  account::Service* Accounts() { return accounts_.get(); }
  // The account service `New` makes once the rest is built.
  void SetAccounts(std::unique_ptr<account::Service> accounts) { accounts_ = std::move(accounts); }

  // At the end of the shell's start-up, in this order: notifications, usage upload, maintenance.
  void Start();
  // The shell quits: the schedules stop and the notifications end.
  void Quit();
  // The shell goes: the account command running is cancelled.
  void Cancel();

  // Account commands.
  void SignIn(bool share_usage);
  void CancelSignIn();
  void RefreshAccount();
  void SignOut();
  void JoinHostedSyncWaitlist();
  void CheckStoredAccount();
  void SetUsageSharing(bool on);
  void RefreshAccount(bool background);
  std::uint64_t AccountGeneration();
  bool AccountLive(std::uint64_t generation);

  // Account maintenance.
  void StartAccountMaintenance();
  void MaintainAccount(support::WallTime now);
  static bool AccountRetryable(const support::Err& err);
  struct MaintenanceView {
    support::WallTime next{};
    support::Duration retry{};
    bool stopped = false;
  };
  const MaintenanceView& Maintenance() const { return maintenance_; }

  // Usage upload.
  void StartUsageUpload();
  void RecordUsageUpload(support::WallTime now, const std::optional<domain::Usage>& usage);
  void FlushUsageUpload(support::WallTime now);
  struct UsageUploadView {
    bool configured = false;
    bool busy = false;
    support::WallTime next{};
    support::Duration retry{};
    std::string deniedToken;
    std::string path;
  };
  UsageUploadView UsageUpload() const;

  // Product notifications.
  void StartProductNotifications();
  void ConfigureProductNotifications();
  void PollProductNotifications();
  void SuspendProductNotifications();
  void ProductNotificationAction(const std::string& id, const std::string& action);
  bool ProductNotificationsAvailable() const;
  productnotifications::Service* ProductNotifications() { return product_.get(); }
  const std::vector<std::pair<std::string, std::string>>& PendingProductActions() const { return pending_product_; }

 private:
  // Account generations.
  std::pair<support::Context, std::uint64_t> BeginAccount();
  bool AccountReady(std::uint64_t generation, const support::Context& ctx);
  void FinishAccount(const support::Err& err, const account::Session& session);
  void FinishCredential(std::uint64_t generation, bool stored, const support::Err& err);
  void FinishSignOut(const account::SignOutResult& result, const support::Err& err);
  void FinishWaitlist(const account::WaitlistResult& result, const support::Err& err);
  void ApplySession(const std::string& phase, const account::Session& session);
  void PersistAccountDisplay(const std::string& issuer, const std::string& subject, const std::string& name,
                             const std::string& email);
  void ClearAccountProfile();
  void LoadUsageSharing();
  void LoadAccountPicture(const std::string& address);
  void SetErrorPair(const support::Err& err);
  std::optional<account::Session> ServiceSession() const;

  // Maintenance.
  void Renewed(support::WallTime now, const account::Session& session);
  void Failed(support::WallTime now);
  void FinishBackgroundRefresh(const support::Err& err, const account::Session& session);
  bool MaintenanceOff() const;

  // Usage upload.
  void SuspendUsageUpload();
  void ConfigureUsageUpload(const account::Session& session);
  void FinishUsageUpload(std::uint64_t epoch, const std::vector<usageupload::Day>& accepted, const support::Err& err,
                         support::WallTime now);

  void FinishProductNotificationAction(std::uint64_t generation, const std::string& action, const support::Err& err);
  bool UpdateCalm() const;
  friend class ProductTransport;

  // The shell's hooks under the names the account code uses.
  void Post(std::function<void()> fn) { hooks_.Post(std::move(fn)); }
  void Spawn(std::function<void()> fn) { hooks_.Spawn(std::move(fn)); }
  bool SavePreferences(const application::Preferences& prefs) { return hooks_.SavePreferences(prefs); }
  void Record(const std::string& event, const support::Err& err) { hooks_.Record(event, err); }

  const AppOptions& options_;
  AppParts& parts_;
  State& state_;
  support::Clock& clock_;
  AccountHooks& hooks_;
  std::unique_ptr<account::Service> accounts_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::mutex account_mu_;
  std::uint64_t account_seq_ = 0;
  std::optional<support::CancelFunc> account_cancel_;
  bool share_on_sign_in_ = false;

  MaintenanceView maintenance_;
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

  std::unique_ptr<productnotifications::Service> product_;
  std::vector<std::pair<std::string, std::string>> pending_product_;

  std::unique_ptr<support::Timer> maintenance_ticker_, upload_ticker_, product_ticker_;
  bool quitting_ = false;
};

// The sign-in's browser: the address opens with the user's default browser (xdg-open), after
// the http/https check.
// `program` replaces the opener (for tests).
std::function<support::Err(const std::string& url)> SystemBrowser(std::string program = "");

// GET of an https address with the general client's settings: status 200, an image type and
// at most 2 MiB; redirects are followed only while they stay on https.
support::Result<std::string> DownloadPicture(const support::Context& ctx, const platform::HttpClientOptions& general,
                                             std::string address);

}  // namespace tovami::bootstrap
