/*
 * Runs the reminders with the real policy and D-Bus notifier on a private bus, with a fake shell
 * and a fake clock. One test has a notification server that logs its calls as JSON lines, so what
 * was sent can be counted and read back; the other has no server and checks the window, the action
 * routing and the limit on saved records. Answers from background tasks arrive through the `ui`
 * queue, so a test has to pump it with RunUntil before looking at their effects.
 */
#include "desktop/bootstrap/update_reminders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/support/json.h"
#include <gio/gio.h>

#include "desktop/bootstrap/private_bus.h"
#include "platform/notifications/dbus_notifier.h"
#include "platform/testing/loopback_server.h"
#include "platform/updater/linux_updater.h"
#include "desktop/bootstrap/ui_queue_test_fixture.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;

using testing::UiQueue;

using testing::PrivateBus;

// Text returns its key except for one entry that holds the slot, so the body check proves that the
// version was filled in. AllowPrereleases is false, which puts "stable" into the keys.
struct Shell : UpdateShell, ReminderShell {
  bool busy = false, window_open = false;
  int views = 0;
  std::vector<std::pair<std::string, std::string>> product;
  Grant TryMaintenance() override { return {[] {}, true}; }
  bool Busy() override { return busy; }
  bool CheckUpdates() override { return false; }
  bool AutoInstallUpdates() override { return false; }
  void Record(const std::string&, const support::Err&) override {}
  bool AllowPrereleases() override { return false; }
  bool Onboarded() override { return true; }
  std::string Text(const std::string& key) override {
    return key == "FormatUpdateAvailable" ? "Version {version} is available" : key;
  }
  bool OpenReminderWindow() override { return window_open = true; }
  void CloseReminderWindow() override { window_open = false; }
  void OpenUpdate() override { ++views; }
  void ProductNotificationAction(const std::string& id, const std::string& action) override {
    product.emplace_back(id, action);
  }
};

// Reads the whole log anew on each call. A log that does not exist yet gives an empty list, so
// back() is only valid after a first logged call.
std::vector<support::Json> Calls(const std::string& log) {
  std::vector<support::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(support::Json::parse(line));
  return out;
}

// Members are destroyed in reverse order: the reminders go before the policy and the updates they
// refer to, and those before the state, shell, queue and clock.
struct UpdateRemindersTest : ::testing::Test {
  platform::testing::TempDir tmp;
  std::string log = tmp.Path() + "/calls.jsonl";
  support::FakeClock clock;
  UiQueue ui;
  Shell shell;
  Update state;
  std::shared_ptr<platform::LinuxUpdater> updater = std::make_shared<platform::LinuxUpdater>(platform::LinuxUpdaterConfig{
      .feed = "http://127.0.0.1:9", .public_key = "", .release = true, .install = tmp.Path() + "/app",
      .version = "1.0", .program = "tovami", .http = nullptr, .on_step = nullptr});
  std::unique_ptr<Updates> updates;
  std::unique_ptr<UpdatePolicy> policy;
  std::unique_ptr<UpdateReminders> reminders;

  // The key is not usable, so this source is dropped: give the machine an enabled one instead.
  struct QuietFeed : UpdateSource {
    // Succeeds without a release; the phase and version under test are written into `state` by
    // Start.
    support::Result<std::optional<Release>> Check(const support::Context&, bool) override {
      return std::optional<Release>();
    }
    bool Enabled() override { return true; }
  };

  // Builds the parts in the order in which they refer to each other. `state` is shared with the
  // update machine, so a test can change the phase by plain assignment.
  void Start(std::shared_ptr<platform::Notifier> notifier) {
    updates = std::make_unique<Updates>(std::make_shared<QuietFeed>(), state, ui.Post(), clock);
    policy = std::make_unique<UpdatePolicy>(*updates, updater, shell, tmp.Path() + "/data", "1.0", ui.Post(), clock);
    policy->Schedule();
    reminders = std::make_unique<UpdateReminders>(*policy, *updates, notifier, shell, ui.Post(), clock);
    state.Phase = "available";
    state.Version = "2.0";
  }
  // Background tasks must end before the fixture's members go, as their answers are posted to
  // `ui`. The policy is null when a test stopped before Start.
  void TearDown() override {
    if (policy) policy->Finished();
    EXPECT_TRUE(UpdateTasks().Wait(30s));
  }
};

TEST_F(UpdateRemindersTest, NotifiesOncePostponesAndDismisses) {
  PrivateBus bus(std::string("exec '") + TOVAMI_PYTHON + "' '" + TOVAMI_SOURCE_DIR +
                 "/platform/notifications/notification_server.py' '" + log + "'");
  auto notifier = platform::DBusNotifier::Connect("Tovami", bus.address);
  ASSERT_TRUE(notifier);
  std::shared_ptr<platform::DBusNotifier> n = std::move(*notifier);
  Start(n);
  // Actions go through the queue, so that the reminders are only touched where the test pumps it.
  n->OnAction([post = ui.Post(), this](const std::string& id, const std::string& action) {
    post([this, id, action] { reminders->NotificationAction(id, action); });
  });
  clock.Advance(3s);
  reminders->RefreshPermission();
  ASSERT_TRUE(ui.RunUntil([&] { return reminders->Permission() == "allowed"; }));

  const std::string key = "tovami.update.stable.2.0.available";
  EXPECT_EQ(reminders->ReminderKey(), key);
  reminders->Step(clock.WallNow());
  // Notifying turns false only in the answer posted after Show has returned, so the call can be
  // counted from here on.
  ASSERT_TRUE(ui.RunUntil([&] { return !reminders->Notifying(); }));
  auto calls = Calls(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "UpdateNotificationTitle");
  EXPECT_EQ(calls[0]["body"], "Version 2.0 is available");
  EXPECT_EQ(calls[0]["actions"], (support::Json{"view", "UpdateView", "later", "UpdateLater"}));
  EXPECT_EQ(calls[0]["hints"]["suppress-sound"], true);
  EXPECT_EQ(reminders->Notification(), key);

  // Reminded once: no second notification by itself.
  reminders->Step(clock.WallNow() + 1h);
  // The record has Submitted set and no Later, so Step returns before starting a task and the
  // count can be read without pumping.
  EXPECT_EQ(Calls(log).size(), 1u);

  // "later" from the server: a day's pause and the notification goes.
  GDBusConnection* test = g_dbus_connection_new_for_address_sync(
      bus.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(test);
  // Asks the server to report "later" for the id it gave the notification. A failed call just
  // leaves `r` null; the wait for CloseNotification below would then fail.
  GVariant* r = g_dbus_connection_call_sync(test, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.tovami.Test", "Invoke",
                                            g_variant_new("(us)", calls[0]["id"].get<int>(), "later"), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(test);
  ASSERT_TRUE(ui.RunUntil([&] { return Calls(log).back()["call"] == "CloseNotification"; }));
  ASSERT_EQ(policy->Saved().Reminders.size(), 1u);
  EXPECT_FALSE(policy->Saved().Reminders[0].Later.IsZero());

  reminders->Step(clock.WallNow() + 23h);
  // The two calls are the notification and its withdrawal. Later lies 24 hours ahead, so a step at
  // 23 hours adds nothing.
  EXPECT_EQ(Calls(log).size(), 2u);
  clock.Advance(25h);
  reminders->Step(clock.WallNow());
  ASSERT_TRUE(ui.RunUntil([&] { return !reminders->Notifying(); }));
  // Exactly one more call: notification_ still holds this key, so ShowNotification has no other
  // notification to remove first.
  EXPECT_EQ(Calls(log).size(), 3u);

  // Dismissed: never again for this key; a downloaded release has a key of its own.
  reminders->DismissUpdateReminder();
  clock.Advance(48h);
  // Counted after the dismissal, because withdrawing the notification may log a call of its own.
  std::size_t before = Calls(log).size();
  reminders->Step(clock.WallNow());
  EXPECT_EQ(Calls(log).size(), before);
  // The key now ends in ".ready" and has no record, so the dismissal of ".available" does not stop
  // the next step.
  state.Phase = "staged";
  EXPECT_EQ(reminders->ReminderKey(), "tovami.update.stable.2.0.ready");
  reminders->Step(clock.WallNow());
  ASSERT_TRUE(ui.RunUntil([&] { return !reminders->Notifying(); }));
  EXPECT_EQ(Calls(log).back()["summary"], "UpdateNotificationTitle");
}

TEST_F(UpdateRemindersTest, WindowWithoutServerAndTheRouter) {
  // The bus's program only prints the address and sleeps, so nobody owns the notification service.
  // Connecting still succeeds; it is the permission that comes back "unsupported".
  PrivateBus bus("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 60");
  auto notifier = platform::DBusNotifier::Connect("Tovami", bus.address);
  ASSERT_TRUE(notifier);
  Start(std::shared_ptr<platform::Notifier>(std::move(*notifier)));
  clock.Advance(3s);
  // The permission is learnt at start; without a server the reminder is the window.
  reminders->RefreshPermission();
  ASSERT_TRUE(ui.RunUntil([&] { return reminders->Permission() == "unsupported"; }));
  reminders->Step(clock.WallNow());
  // The window opens inside Step itself, so no pumping is needed.
  EXPECT_TRUE(shell.window_open);
  EXPECT_TRUE(state.ReminderVisible);
  reminders->LaterUpdate();
  EXPECT_FALSE(shell.window_open);
  EXPECT_FALSE(state.ReminderVisible);

  std::string product = "tovami.product." + std::string(64, 'a');
  reminders->NotificationAction(product, "read");
  EXPECT_EQ(shell.product, (std::vector<std::pair<std::string, std::string>>{{product, "read"}}));
  // No record has this key, so the empty action is ignored. The next two ids match the record Step
  // saved, and both an empty action and "view" open the update.
  reminders->NotificationAction("tovami.update.stable.9.available", "");
  EXPECT_EQ(shell.views, 0);
  reminders->NotificationAction("tovami.update.stable.2.0.available", "");
  reminders->NotificationAction("tovami.update.stable.2.0.available", "view");
  EXPECT_EQ(shell.views, 2);

  // At most 32 records: the oldest goes.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(policy->SaveReminder(std::string("k").append(std::to_string(i)), [](updatestate::Reminder&) {}), nullptr);
  }
  // Step's own record and the 40 added here make 41, so the 9 oldest go: the 2.0 record and k0 to
  // k7, which leaves k8 in front.
  ASSERT_EQ(policy->Saved().Reminders.size(), 32u);
  EXPECT_EQ(policy->Saved().Reminders.front().Key, "k8");
}

}  // namespace
}  // namespace tovami::bootstrap
