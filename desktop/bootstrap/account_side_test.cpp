// The account side alone, without an App: its hooks are the test's loop, tasks the test waits
// for and a preferences save that only records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/bootstrap/account.h"
#include "desktop/bootstrap/app_test_fixture.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;

// The shell's part as the account side sees it.
class LoopHooks : public AccountHooks {
 public:
  explicit LoopHooks(testing::TestLoop& loop, State& state) : loop_(loop), state_(state) {}
  // The task threads are detached and use this object's mutex and condition variable, so it must
  // not go before they have finished.
  ~LoopHooks() override { WaitTasks(); }

  void Post(std::function<void()> fn) override { loop_.Later(std::move(fn)); }
  void Spawn(std::function<void()> fn) override {
    {
      // Counted before the thread starts; counted inside it, WaitTasks could see zero while a task
      // was still about to run.
      std::lock_guard lock(mu_);
      ++tasks_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      // Notifies with the lock held: the waiter cannot return, and the hooks cannot be destroyed,
      // until the task has finished with `cv_`.
      std::lock_guard lock(mu_);
      --tasks_;
      cv_.notify_all();
    }).detach();
  }
  bool SavePreferences(const application::Preferences& prefs) override {
    ++saves;
    // The hook's contract is that saved preferences also become the state's, and the tests read
    // the display name from there.
    state_.Preferences = prefs;
    return true;
  }
  void Record(const std::string& event, const support::Err& err) override {
    std::lock_guard lock(mu_);
    records.push_back(event + " " + support::MessageOf(err));
  }
  void WaitTasks() {
    std::unique_lock lock(mu_);
    testsupport::WaitFor(cv_, lock, [&] { return tasks_ == 0; });
  }

  int saves = 0;
  std::vector<std::string> records;

 private:
  testing::TestLoop& loop_;
  State& state_;
  std::mutex mu_;
  std::condition_variable cv_;
  int tasks_ = 0;
};

struct AccountSideAlone : testing::AppFixture {
  State state;
  AppOptions options;
  AppParts parts;
  testing::TestLoop side_loop;

  AccountSideAlone() {
    state.Preferences = application::DefaultPreferences("windows");
    options.DataDir = data;
    options.Profile = Profile();
    options.Standard = true;
    options.AccountHTTP = http;
    options.GeneralHTTP = http;
    parts.Diagnostics = &events;
    // Zero jitter gives the shortest wait, half of the back-off step, which makes retry times
    // exact.
    parts.Jitter = [] { return std::uint64_t{0}; };
  }
  // Runs before the members and the base fixture are destroyed, so the loop ends while what its
  // work refers to still exists.
  ~AccountSideAlone() override { side_loop.End(); }

  bool Pump(const std::function<bool()>& done) {
    // Work posted by the tasks runs while this pumps the loop, so a condition on the state needs
    // it to change at all. It gives up after 30 s.
    return testsupport::PumpUntil(done, [&] { side_loop.Pump(5ms); }, 30000ms);
  }
};

TEST_F(AccountSideAlone, SignsInAndOutThroughItsHooksAlone) {
  auto svc = NewAccounts();
  ASSERT_TRUE(svc) << support::MessageOf(svc.error());
  // Handed over before the side is built, because the side takes the service out of `parts`.
  parts.Accounts = std::move(*svc);
  LoopHooks hooks(side_loop, state);
  {
    AccountSide side(options, parts, state, clock, hooks);
    // The account record starts from the profile.
    EXPECT_EQ(state.Account.Phase, "signed_out");
    EXPECT_EQ(state.Account.Issuer, issuer.Base());
    EXPECT_EQ(state.Account.IssuerHost, "127.0.0.1");
    EXPECT_EQ(state.Account.Portal, issuer.Base() + "/account");
    ASSERT_NE(side.Accounts(), nullptr);

    side.SignIn(false);
    // The phase changes within the call itself; the result comes later through the loop.
    EXPECT_EQ(state.Account.Phase, "signing_in");
    ASSERT_TRUE(Pump([&] { return state.Account.Phase != "signing_in"; }));
    ASSERT_EQ(state.Account.Phase, "signed_in") << state.Account.ErrorCode << " " << state.Account.ErrorDetail;
    EXPECT_EQ(state.Account.Name, "Ana");
    // The display went out through the save hook.
    EXPECT_EQ(state.Preferences.AccountName, "Ana");
    EXPECT_GE(hooks.saves, 1);
    // An hour of validity less the 60 s lead, as a tenth of it would be more than that cap.
    EXPECT_EQ(side.Maintenance().next, clock.WallNow() + 3540s);

    side.SignOut();
    EXPECT_EQ(state.Account.Phase, "signing_out");
    ASSERT_TRUE(Pump([&] { return state.Account.Phase == "signed_out"; }));
    EXPECT_TRUE(state.Account.SignOut.Revoked);
    EXPECT_EQ(state.Preferences.AccountName, "");
    // Without a session there is nothing to renew, so the schedule must be empty.
    EXPECT_EQ(side.Maintenance().next, support::WallTime{});

    // The schedules stop first, then the running command is cancelled, then its tasks are waited
    // for, while `side` is still alive; it ends with this block.
    side.Quit();
    side.Cancel();
    hooks.WaitTasks();
  }
}

TEST_F(AccountSideAlone, KeepsAProductClickUntilThePermissionIsKnown) {
  LoopHooks hooks(side_loop, state);
  AccountSide side(options, parts, state, clock, hooks);
  // A well-formed id: the product prefix followed by 64 characters.
  const std::string id = "tovami.product." + std::string(64, 'a');
  // Neither the product's prefix nor a known button: dropped.
  side.ProductNotificationAction("tovami.update.x", "");
  side.ProductNotificationAction(id, "button-7");
  EXPECT_TRUE(side.PendingProductActions().empty());
  // No permission answer yet: kept for when there is one.
  side.ProductNotificationAction(id, "button-1");
  ASSERT_EQ(side.PendingProductActions().size(), 1u);
  EXPECT_EQ(side.PendingProductActions()[0].second, "button-1");
  // Refused: nothing is kept.
  state.UpdateNotifications.Permission = "denied";
  side.ConfigureProductNotifications();
  side.ProductNotificationAction(id, "");
  // Still the earlier click: a refusal keeps new clicks out but does not drop the one already
  // waiting.
  EXPECT_EQ(side.PendingProductActions().size(), 1u);
  // Suspending is what empties the waiting list.
  side.SuspendProductNotifications();
  EXPECT_TRUE(side.PendingProductActions().empty());
}

}  // namespace
}  // namespace tovami::bootstrap
