/*
 * Runs product notifications through the whole shell: a fake issuer serves one inbox message and
 * takes receipts, and in the first test a real notifier talks to a test server on a private bus.
 * The fixture's clock drives the five-second polls, and the server's log shows what reached the
 * screen. The other tests cover clicks that arrive too early, deployments without the feature, and
 * a ledger file that cannot be read. Handlers run on the HTTP server's threads, so what they share
 * with the tests is guarded or atomic.
 */
#include <gio/gio.h>

#include <fstream>

#include "desktop/bootstrap/app_test_fixture.h"
#include "desktop/bootstrap/private_bus.h"
#include "desktop/infrastructure/productnotifications/messages.h"
#include "platform/notifications/dbus_notifier.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
namespace pn = productnotifications;

// Used both in the served inbox item and in Native, so the ledger record can be looked up.
const std::string kMessage = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Reads the log from the start on each call, one JSON value per line. A log that does not exist
// yet gives an empty list.
std::vector<support::Json> Calls(const std::string& log) {
  std::vector<support::Json> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(support::Json::parse(line));
  return out;
}

// Asks the test server to emit ActionInvoked for its notification `id`.
void Invoke(const std::string& address, int id, const std::string& key) {
  // A private bus is reached by its address. The message-bus flag makes GIO send the Hello that a
  // bus requires before other calls.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(c);
  // The signature "(us)" is an unsigned 32-bit id and a string. A failed call leaves `r` null; the
  // test then notices that the click never arrives.
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.tovami.Test", "Invoke", g_variant_new("(us)", id, key.c_str()),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  g_object_unref(c);
}

struct ProductNotificationsShell : testing::AppFixture {
  // Guards `receipts`, which the HTTP handler writes while the test reads.
  std::mutex server_mu;
  std::vector<std::string> receipts;
  std::atomic<int> inbox_calls{0};
  bool busy = false;
  int settings_opened = 0;

  ProductNotificationsShell() {
    // One message, published an hour before the fixture's present time and without expiry. The
    // host of its link is also listed in `allowedActionHosts`.
    issuer.Set("notifications", [this](const httplib::Request&, httplib::Response& res) {
      ++inbox_calls;
      const std::string published = storeformat::FormatTime(storeformat::FromWall(clock.WallNow() - 1h));
      res.set_content(R"({"success":true,"data":{"items":[{"id":")" + kMessage +
                          R"(","productSlug":"tovami","title":"News","body":"Hello","buttons":[)"
                          R"({"id":"gone","label":"Dismiss","action":"dismiss"},)"
                          R"({"id":"more","label":"More","action":"open_url","url":"https://docs.tovami.example/n"}],)"
                          R"("expiresAt":null,"publishedAt":")" + published +
                          R"(","receipt":{"receivedAt":null,"readAt":null,"dismissedAt":null,"actionIds":[]}}],)"
                          R"("nextCursor":null,"allowedActionHosts":["docs.tovami.example"],"enabled":true}})",
                      "application/json");
    });
    // Notes the event, then answers with a receipt whose matching field alone is set: "read" fills
    // `readAt` and leaves `dismissedAt` null.
    issuer.Set("receipt", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = support::ParseJson(req.body);
      std::string event = (*body)["event"].get<std::string>();
      {
        std::lock_guard lock(server_mu);
        receipts.push_back(event);
      }
      // The quotes are part of the value, so it can take the place of a bare null in the JSON.
      const std::string now = "\"" + storeformat::FormatTime(storeformat::FromWall(clock.WallNow())) + "\"";
      res.set_content(R"({"success":true,"data":{"receivedAt":)" + now + R"(,"readAt":)" +
                          (event == "read" ? now : "null") + R"(,"dismissedAt":)" +
                          (event == "dismissed" ? now : "null") + R"(,"actionIds":[]}})",
                      "application/json");
    });
  }
  std::vector<std::string> Receipts() {
    std::lock_guard lock(server_mu);
    return receipts;
  }
  // Builds the app around the given notifier, with update activity and the settings window
  // replaced by fields the test can set or count.
  void MakeWith(std::shared_ptr<platform::Notifier> notifier) {
    Make([&](AppOptions&, AppParts& parts) {
      parts.Notifier = notifier;
      parts.UpdateBusy = [this] { return busy; };
      parts.OpenSettings = [this] { ++settings_opened; };
      // The reminders' permission step: the answer of the notification server.
      parts.RequestPermission = [this, notifier] {
        // Posted rather than answered in place: ConfigureProductNotifications makes this request
        // itself and would otherwise be entered again before it returns.
        app->Post([this, notifier] {
          // Without a notifier the answer is "unsupported", which is settled and not "allowed".
          app->State().UpdateNotifications.Permission = notifier ? notifier->Permission() : "unsupported";
          app->ConfigureProductNotifications();
        });
      };
    });
  }
  // The native id the service should have used for kMessage under the signed-in account.
  std::string Native() {
    return pn::NativeID(pn::Session{issuer.Base(), "user-1", "t"}.Key(), kMessage);
  }
};

// Follows one message from the inbox to the screen and a click back to the settings, checking each
// step in the server's log and the receipts.
TEST_F(ProductNotificationsShell, ShownThroughTheSystemAndClickedBack) {
  platform::testing::TempDir tmp;
  const std::string log = tmp.Path() + "/calls.jsonl";
  testing::PrivateBus bus(testing::NotificationServerCommand(log));
  auto connected = platform::DBusNotifier::Connect("Tovami", bus.address);
  ASSERT_TRUE(connected);
  std::shared_ptr<platform::DBusNotifier> notifier = std::move(*connected);
  MakeWith(notifier);
  // Carries the notifier's callback to the UI thread, where NotificationAction works on State.
  notifier->OnAction([this](const std::string& id, const std::string& action) {
    app->Post([this, id, action] { app->NotificationAction(id, action); });
  });
  app->StartServices();
  ASSERT_NE(app->ProductNotifications(), nullptr);
  ASSERT_TRUE(SignIn());
  ASSERT_TRUE(RunUntil([&] { return app->State().UpdateNotifications.Permission == "allowed"; }));
  // A poll the permission's answer started may still reach the inbox; nothing is shown while busy.
  busy = true;  // a dictation runs: nothing new is shown
  // One period of the poll ticker.
  clock.Advance(5s);
  Settle();
  EXPECT_TRUE(Calls(log).empty());

  busy = false;
  // The "received" receipt marks the end of a successful showing, so the log can be read after it.
  ASSERT_TRUE(TickUntil([&] { return Receipts().size() == 1; }));
  auto calls = Calls(log);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["summary"], "News");
  EXPECT_EQ(calls[0]["body"], "Hello");
  // The protocol lists actions flat, key before label, so two buttons make four strings.
  EXPECT_EQ(calls[0]["actions"], (support::Json{"button-0", "Dismiss", "button-1", "More"}));
  // The transport's `silent` flag arrives as this hint.
  EXPECT_EQ(calls[0]["hints"]["suppress-sound"], true);
  EXPECT_EQ(Receipts()[0], "received");
  ASSERT_EQ(app->ProductNotifications()->CurrentLedger().Records.count(Native()), 1u);

  // Shown once: later polls do not show it again.
  clock.Advance(60s);
  // A second inbox request proves that another poll ran; without it the unchanged count below
  // would prove nothing.
  ASSERT_TRUE(TickUntil([&] { return inbox_calls >= 2; }));
  Settle();
  EXPECT_EQ(Calls(log).size(), 1u);

  // A click on the notification itself: read, taken off screen, the settings at the account.
  Invoke(bus.address, calls[0]["id"].get<int>(), "default");
  ASSERT_TRUE(RunUntil([&] { return settings_opened == 1; }));
  EXPECT_EQ(Receipts().back(), "read");
  EXPECT_EQ(app->State().Focus.Section, "account");
  EXPECT_EQ(app->State().Focus.Seq, 1u);
  EXPECT_TRUE(app->NotificationLaunch());
  ASSERT_TRUE(RunUntil([&] { return Calls(log).back()["call"] == "CloseNotification"; }));
}

// Clicks are checked for shape, kept up to the limit and dropped on refusal; an update click is
// kept in a slot of its own.
TEST_F(ProductNotificationsShell, ClicksWaitForThePermissionAndTheAccount) {
  MakeWith(nullptr);
  app->StartProductNotifications();
  ASSERT_NE(app->ProductNotifications(), nullptr);
  const std::string id = "tovami.product." + std::string(64, 'a');
  // Each pair breaks one rule: an unknown button, an unknown word, 63 characters instead of 64,
  // and a wrong prefix. "tovami.update.x" is also 15 characters long, so the length fits and only
  // the prefix comparison can reject it.
  for (const auto& [bad_id, action] : std::vector<std::pair<std::string, std::string>>{
           {id, "button-2"}, {id, "open"}, {"tovami.product." + std::string(63, 'a'), ""},
           {"tovami.update.x" + std::string(64, 'a'), ""}}) {
    app->ProductNotificationAction(bad_id, action);
  }
  EXPECT_TRUE(app->PendingProductActions().empty());
  // The permission is still undecided, so well-formed clicks are kept.
  for (int i = 0; i < 9; ++i) app->ProductNotificationAction(id, i % 2 ? "button-1" : "");
  EXPECT_EQ(app->PendingProductActions().size(), 8u);  // the ninth is ignored
  // A refusal settles the question, and the next configuration clears the list.
  app->State().UpdateNotifications.Permission = "denied";
  app->ConfigureProductNotifications();
  EXPECT_TRUE(app->PendingProductActions().empty());

  // An update action before the update machinery exists waits for it, once.
  app->NotificationAction("tovami.update.stable.2.0.available", "view");
  EXPECT_EQ(app->PendingUpdateAction().first, "tovami.update.stable.2.0.available");
  std::vector<std::string> routed;
  // Set before StartServices, which hands over the kept action.
  app->SetUpdateAction([&](const std::string& i, const std::string& a) { routed.push_back(i + " " + a); });
  app->StartServices();
  EXPECT_EQ(routed, std::vector<std::string>{"tovami.update.stable.2.0.available view"});
  EXPECT_TRUE(app->PendingUpdateAction().first.empty());
}

// One option at a time closes the gate: not standard, offline, or under the harness.
TEST_F(ProductNotificationsShell, NothingOutsideTheStandardOnlineDeployment) {
  for (int variant = 0; variant < 3; ++variant) {
    Make([variant](AppOptions& o, AppParts&) {
      if (variant == 0) o.Standard = false;
      if (variant == 1) o.Offline = true;
      if (variant == 2) o.Harness = true;
    });
    // Allowed beforehand, so a missing permission cannot be what stops the service or the click.
    app->State().UpdateNotifications.Permission = "allowed";
    app->StartServices();
    EXPECT_EQ(app->ProductNotifications(), nullptr) << variant;
    app->ProductNotificationAction("tovami.product." + std::string(64, 'a'), "");
    EXPECT_TRUE(app->PendingProductActions().empty());
  }
  // Counted over all three variants.
  EXPECT_EQ(inbox_calls, 0);
}

TEST_F(ProductNotificationsShell, AnUnreadableLedgerMeansNoServiceThisRun) {
  // Written before the app is made, so the service meets the broken file when it opens its ledger.
  ASSERT_EQ(platform::WriteReplacing(platform::JoinPath(data, "product-notifications.json"), "{broken"), nullptr);
  Make();
  app->StartServices();
  EXPECT_EQ(app->ProductNotifications(), nullptr);
  auto all = events.All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], "product_notification product_notification_store");
}

}  // namespace
}  // namespace tovami::bootstrap
