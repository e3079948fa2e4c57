// Product notifications in the shell: the service configured from the account, the permission
// and the update machinery's calm; its transport over the system notifications; clicks carried
// back to it.
#include <condition_variable>
#include <mutex>

#include "desktop/bootstrap/account.h"
#include "desktop/infrastructure/productnotifications/productnotifications.h"
#include "platform/stored_files.h"

namespace tovami::bootstrap {

namespace pn = productnotifications;
using namespace std::chrono_literals;

namespace {

// Clicks that cannot be handled yet are kept up to this number; later ones are dropped, so a long
// wait for the permission cannot grow the list.
constexpr std::size_t kMaxPendingActions = 8;
// An accepted id is these 15 characters followed by 64 more, 79 in all.
constexpr std::string_view kProductPrefix = "tovami.product.";

pn::Session ProductSession(const account::Session& s) { return pn::Session{s.Issuer, s.Subject, s.AccessToken}; }

}  // namespace

// The service's transport: asks the UI thread whether showing is allowed now, then shows.
class ProductTransport : public pn::Transport {
 public:
  ProductTransport(AccountSide& app, std::shared_ptr<platform::Notifier> notifier)
      : app_(app), notifier_(std::move(notifier)) {}

  // Must not run on the UI thread: it waits for a closure posted there. The outcome is null once
  // shown, ErrDeferred when showing is not allowed now, the context's error when that ended, or
  // the notifier's error.
  support::Err Show(const support::Context& ctx, const pn::Message& message, const std::string& native_id) override {
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<bool> allowed;
    };
    // Shared with the closure, because the wait below can end with the context first; a closure
    // that runs later then still writes to a live object.
    auto answer = std::make_shared<Answer>();
    AccountSide* app = &app_;
    app_.Post([app, answer, ctx] {
      // State and the update hooks are read here, on the UI thread. An ended context answers
      // false.
      bool ok = !ctx.Done() && app->ProductNotificationsAvailable() &&
                app->state_.UpdateNotifications.Permission == "allowed" && app->UpdateCalm();
      std::lock_guard lock(answer->mu);
      answer->allowed = ok;
      answer->cv.notify_all();
    });
    {
      // Nothing signals `cv` when the context ends, so the wait wakes every 20 ms to look at the
      // context itself.
      std::unique_lock lock(answer->mu);
      // The UI thread may be gone at quit; the service's context ends then.
      while (!answer->allowed && !ctx.Done()) answer->cv.wait_for(lock, 20ms);
      // No answer counts as a refusal: `value_or(false)` treats unset and false alike.
      if (!answer->allowed.value_or(false) || !notifier_) return pn::ErrDeferred();
    }
    platform::SystemNotification n;
    n.id = native_id;
    n.title = message.Title;
    n.body = message.Body;
    n.silent = true;
    n.group = "product";
    // The keys carry the button's position, not its id in the message: two buttons become
    // "button-0" and "button-1", the forms ProductNotificationAction accepts.
    for (std::size_t i = 0; i < message.Buttons.size(); ++i) {
      n.actions.emplace_back("button-" + std::to_string(i), message.Buttons[i].Label);
    }
    support::Err err = notifier_->Show(n);
    // The context can end while the notifier works. The notification is then taken back, even if
    // showing it succeeded.
    if (ctx.Done()) {
      notifier_->Remove(native_id);
      return ctx.Error();
    }
    if (err) {
      // The user may have withdrawn the permission.
      app_.Post([app] {
        if (app->parts_.RefreshPermission) app->parts_.RefreshPermission();
      });
      return err;
    }
    return nullptr;
  }

  void Remove(const std::string& native_id) override {
    if (notifier_) notifier_->Remove(native_id);
  }

 private:
  AccountSide& app_;
  std::shared_ptr<platform::Notifier> notifier_;
};

// The one gate for starting the service, showing a message and accepting a click.
bool AccountSide::ProductNotificationsAvailable() const {
  return options_.Standard && !options_.Offline && !options_.Harness;
}

// An absent hook counts as idle, so with neither hook set the answer is true.
bool AccountSide::UpdateCalm() const {
  return !(parts_.UpdateBusy && parts_.UpdateBusy()) && !(parts_.UpdateApplying && parts_.UpdateApplying());
}

// Does nothing once a service exists. When the client or the service cannot be made, the error is
// recorded and `product_` stays null, which the other methods here test for.
void AccountSide::StartProductNotifications() {
  if (!ProductNotificationsAvailable() || product_ || quitting_) return;
  auto client = productnotifications::Client::New(options_.Profile.Issuer, options_.AccountHTTP);
  if (!client) {
    Record("product_notification", client.error());
    return;
  }
  // The weak token is tested inside the posted closures, so one that runs after the token is gone
  // touches no member.
  std::weak_ptr<int> alive = alive_;
  auto changed = [this, alive](const pn::Status& status) {
    Post([this, alive, status] {
      if (!alive.lock()) return;
      auto session = ServiceSession();
      // A status can arrive after the account changed. Comparing keys drops it, so one account's
      // error is not recorded while another is signed in.
      if (!session || ProductSession(*session).Key() != status.AccountKey) return;
      if (status.Error) {
        Record("product_notification", status.Error);
      } else if (status.Uncertain && parts_.Diagnostics) {
        parts_.Diagnostics->RecordOutcome("product_notification", "unknown");
      }
    });
  };
  auto service = pn::Service::New(
      std::make_shared<productnotifications::ClientInbox>(std::move(*client)),
      std::make_shared<productnotifications::StoreRepository>(
          platform::JoinPath(options_.DataDir, "product-notifications.json")),
      std::make_shared<ProductTransport>(*this, parts_.Notifier), parts_.OpenURL, changed, &clock_);
  if (!service) {
    Record("product_notification", service.error());
    return;
  }
  product_ = std::move(*service);
  // Configured at once, so the service knows session and permission before the first tick, five
  // seconds later.
  ConfigureProductNotifications();
  product_ticker_ = support::Every(clock_, 5s, [this, alive] {
    Post([this, alive] {
      if (alive.lock()) PollProductNotifications();
    });
  });
}

// Hands the service the present session and flags, asks for an undecided permission, then settles
// the kept clicks. It runs at the start, before each poll and after a permission answer.
void AccountSide::ConfigureProductNotifications() {
  if (!product_) return;
  const std::string& phase = state_.Account.Phase;
  pn::Session session;
  // During sign-in and sign-out the session stays empty, so the service does not work with an
  // account that is changing.
  if (accounts_ && phase != "signing_out" && phase != "signing_in") {
    if (auto s = ServiceSession()) session = ProductSession(*s);
  }
  const std::string& permission = state_.UpdateNotifications.Permission;
  const bool enabled = ProductNotificationsAvailable();
  const bool allowed = permission == "allowed";
  const bool safe = UpdateCalm();
  product_->Configure(session, enabled, allowed, safe);
  // Asked only while undecided; an answer such as "denied" is not asked about again.
  if (enabled && session.Valid() && phase == "signed_in" && safe && (permission.empty() || permission == "unknown")) {
    if (parts_.RequestPermission) parts_.RequestPermission();
  }
  const std::string& now_permission = state_.UpdateNotifications.Permission;
  // A settled answer other than "allowed" drops the kept clicks.
  if (!now_permission.empty() && now_permission != "unknown" && now_permission != "allowed") pending_product_.clear();
  if (session.Valid() && now_permission == "allowed") {
    // Moved out first, because ProductNotificationAction may put a click back into
    // `pending_product_` during the loop.
    auto pending = std::move(pending_product_);
    pending_product_.clear();
    for (const auto& [id, action] : pending) ProductNotificationAction(id, action);
  }
}

void AccountSide::PollProductNotifications() {
  ConfigureProductNotifications();
  if (!product_) return;
  pn::Service* service = product_.get();
  support::WallTime now = clock_.WallNow();
  // The task holds a raw pointer, so the service must outlive it.
  Spawn([service, now] { (void)service->Poll(support::Context::Background(), now); });
}

// The service object stays, so a later ConfigureProductNotifications can put it back to work.
void AccountSide::SuspendProductNotifications() {
  pending_product_.clear();
  if (product_) product_->Configure(pn::Session{}, false, false, false);
}

// A click is activated now, kept for later or dropped. It is kept while permission, service or
// session may still come, and dropped when the permission was refused or no credential is on its
// way.
void AccountSide::ProductNotificationAction(const std::string& id, const std::string& action) {
  if (id.size() != kProductPrefix.size() + 64 || id.compare(0, kProductPrefix.size(), kProductPrefix) != 0) return;
  // The empty action is a click on the notification itself.
  if (!action.empty() && action != "button-0" && action != "button-1") return;
  if (!ProductNotificationsAvailable()) return;
  const std::string& permission = state_.UpdateNotifications.Permission;
  bool keep = false;
  if (permission == "allowed") {
    if (product_ && accounts_) {
      if (ServiceSession()) {
        // Taken before the task starts, so FinishProductNotificationAction can tell whether the
        // account changed meanwhile.
        std::uint64_t generation = AccountGeneration();
        pn::Service* service = product_.get();
        std::weak_ptr<int> alive = alive_;
        support::Clock* clock = &clock_;
        Spawn([this, alive, service, id, action, generation, clock] {
          support::Err err = service->Activate(support::Context::Background(), id, action, clock->WallNow());
          Post([this, alive, generation, action, err] {
            if (alive.lock()) FinishProductNotificationAction(generation, action, err);
          });
        });
        return;
      }
      const AccountView& a = state_.Account;
      // There is no session yet, but a stored, checking or refreshing credential may still bring
      // one.
      keep = a.Credential == "stored" || a.Credential == "checking" || a.Phase == "refreshing";
    } else {
      keep = true;
    }
  } else if (permission.empty() || permission == "unknown") {
    keep = true;
  }
  if (keep && pending_product_.size() < kMaxPendingActions) pending_product_.emplace_back(id, action);
}

// Checks account, phase and permission again, since they may have changed while Activate ran; a
// late result is then ignored.
void AccountSide::FinishProductNotificationAction(std::uint64_t generation, const std::string& action,
                                          const support::Err& err) {
  if (!AccountLive(generation) || state_.Account.Phase != "signed_in" || !ProductNotificationsAvailable() ||
      state_.UpdateNotifications.Permission != "allowed") {
    return;
  }
  if (err) {
    // A stale message is an expected outcome of a late click and is not recorded as a failure.
    if (err != pn::ErrStale()) Record("product_notification", err);
    return;
  }
  if (action.empty()) {
    state_.Focus.Section = "account";
    ++state_.Focus.Seq;
    if (parts_.OpenSettings) parts_.OpenSettings();
  }
}

}  // namespace tovami::bootstrap
