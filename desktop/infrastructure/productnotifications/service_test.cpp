/*
 * Tests the service end to end with the real client and ledger file, against a loopback server
 * that serves listed messages and logs receipts. A recording transport stands in for the screen,
 * and lambdas collect opened pages and statuses. Each test fills server.items, gets a configured
 * service from Ready, and passes times to Poll by hand, so the one-minute spacing needs no
 * waiting. A restart is played by making a second service over the same path, and a crash by
 * writing the ledger beforehand.
 */
#include "desktop/infrastructure/productnotifications/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "desktop/infrastructure/productnotifications/productnotifications.h"
#include "platform/testing/loopback_server.h"

namespace tovami::productnotifications {
namespace {

using namespace std::chrono_literals;
using platform::testing::LoopbackServer;
using platform::testing::TempDir;
using platform::testing::TestCA;

const support::WallTime kNow = storeformat::ToWall(*storeformat::ParseTime("2026-12-26T10:00:00Z"));
const std::string kFirst = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSecond = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Includes the quotes, because callers splice the result into JSON where an unquoted null may
// stand instead.
std::string At(support::WallTime t) { return "\"" + storeformat::FormatTime(storeformat::FromWall(t)) + "\""; }

// A message as the server lists it; `extra` is spliced into the object.
std::string MessageJson(const std::string& id, const std::string& buttons = "[]", const std::string& expires = "null",
                        const std::string& received = "null") {
  return R"({"id":")" + id + R"(","productSlug":"tovami","title":"News","body":"Hello\nthere","buttons":)" +
         buttons + R"(,"expiresAt":)" + expires + R"(,"publishedAt":)" + At(kNow - 1h) +
         R"(,"receipt":{"receivedAt":)" + received + R"(,"readAt":null,"dismissedAt":null,"actionIds":[]}})";
}

// Positions matter: "button-0" dismisses and "button-1" opens the page. The ids "gone" and "more"
// are separate from them, and the link's host is the one the server lists as allowed.
const std::string kButtons =
    R"([{"id":"gone","label":"Dismiss","action":"dismiss"},{"id":"more","label":"More","action":"open_url","url":"https://docs.tovami.example/n"}])";

// The account server's notification endpoints.
struct Server {
  TestCA ca;
  LoopbackServer http{ca.CertFile(), ca.KeyFile()};
  std::mutex mu;
  std::vector<std::string> items;
  bool enabled = true;
  // These codes go out with the usual success body, so the tests of failing calls rely on the
  // client judging by status.
  int inbox_status = 200;
  int receipt_status = 200;
  std::vector<std::string> receipts;  // "<id> <event> <action>"
  std::atomic<int> inbox_calls{0};

  Server() {
    http.Server().Get("/api/v1/notifications", [this](const httplib::Request&, httplib::Response& res) {
      ++inbox_calls;
      std::lock_guard lock(mu);
      std::string list;
      for (const std::string& item : items) list += (list.empty() ? "" : ",") + item;
      res.status = inbox_status;
      res.set_content(R"({"success":true,"data":{"items":[)" + list +
                          R"(],"nextCursor":null,"allowedActionHosts":["docs.tovami.example"],"enabled":)" +
                          (enabled ? "true" : "false") + "}}",
                      "application/json");
    });
    http.Server().Post(R"(/api/v1/notifications/([^/]+)/receipt)", [this](const httplib::Request& req,
                                                                          httplib::Response& res) {
      auto body = support::ParseJson(req.body);
      std::string event = (*body)["event"].get<std::string>();
      std::string action = body->contains("actionId") ? (*body)["actionId"].get<std::string>() : "";
      std::lock_guard lock(mu);
      // Logged before the status is applied, so refused attempts count too. Without an action the
      // entry ends in a space, as in "<id> received ".
      receipts.push_back(std::string(req.matches[1]) + " " + event + " " + action);
      res.status = receipt_status;
      const std::string now = At(kNow);
      // Confirms only the event that was sent: for "action" with "more", readAt and dismissedAt
      // stay null and actionIds holds "more". Activate needs this match to go on.
      res.set_content(R"({"success":true,"data":{"receivedAt":)" + now + R"(,"readAt":)" +
                          (event == "read" ? now : "null") + R"(,"dismissedAt":)" +
                          (event == "dismissed" ? now : "null") + R"(,"actionIds":[)" +
                          (action.empty() ? "" : "\"" + action + "\"") + "]}}",
                      "application/json");
    });
    http.Start();
  }
  std::vector<std::string> Receipts() {
    std::lock_guard lock(mu);
    return receipts;
  }
};

struct RecordingTransport : Transport {
  std::mutex mu;
  std::vector<std::string> shown, removed;
  support::Err fail;
  std::function<void()> during_show;
  support::Err Show(const support::Context&, const Message&, const std::string& id) override {
    // Runs before mu is taken, because the hook may call Configure, which calls Remove on this
    // same transport and would otherwise lock mu twice.
    if (during_show) during_show();
    std::lock_guard lock(mu);
    if (fail) return fail;
    shown.push_back(id);
    return nullptr;
  }
  void Remove(const std::string& id) override {
    std::lock_guard lock(mu);
    removed.push_back(id);
  }
};

struct ServiceTest : ::testing::Test {
  Server server;
  TempDir dir;
  std::string path = dir.Path() + "/product-notifications.json";
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::vector<std::string> opened;
  support::Err open_error;
  std::vector<Status> statuses;
  std::mutex status_mu;
  // Serves only the service's 20-second limit; no test moves it, and poll times come from the now
  // argument.
  support::FakeClock clock;

  Session Account(const std::string& token = "tok-1") { return Session{server.http.Base(), "user-1", token}; }
  std::unique_ptr<Service> Make() {
    platform::HttpClientOptions o;
    o.ca_file = server.ca.CaFile();
    auto client = tovami::productnotifications::Client::New(server.http.Base(), std::make_shared<platform::HttpClient>(o));
    EXPECT_TRUE(client);
    client->Now = [] { return kNow; };
    // Every service made in a test shares path and transport, so a second one reads what the first
    // saved and adds to the same lists.
    auto s = Service::New(
        std::make_shared<tovami::productnotifications::ClientInbox>(*client),
        std::make_shared<tovami::productnotifications::StoreRepository>(path), transport,
        [this](const std::string& url) {
          opened.push_back(url);
          return open_error;
        },
        [this](const Status& st) {
          std::lock_guard lock(status_mu);
          statuses.push_back(st);
        },
        &clock);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  std::unique_ptr<Service> Ready() {
    auto s = Make();
    s->Configure(Account(), true, true, true);
    return s;
  }
  std::string Native(const std::string& id) { return NativeID(Account().Key(), id); }
};

TEST_F(ServiceTest, ShowsEachNotificationOnceAcrossPollsAndRestarts) {
  // The second message expired one second before kNow, so Poll passes over it before Submit and it
  // gets neither a record nor a receipt.
  server.items = {MessageJson(kFirst, kButtons), MessageJson(kSecond, "[]", At(kNow - 1s))};
  auto s = Ready();
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  EXPECT_EQ(transport->shown, std::vector<std::string>{Native(kFirst)});  // the expired one is not shown
  EXPECT_EQ(server.Receipts(), std::vector<std::string>{kFirst + " received "});
  Record r = s->CurrentLedger().Records.at(Native(kFirst));
  EXPECT_TRUE(r.SubmittedAt.has_value());
  EXPECT_FALSE(r.ReceiptPending);
  EXPECT_EQ(r.Hosts, std::vector<std::string>{"docs.tovami.example"});

  // At most one poll a minute, measured from the start of the last one.
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow + 59s), ErrDeferred());
  EXPECT_EQ(server.inbox_calls, 1);
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow + 60s), nullptr);
  EXPECT_EQ(transport->shown.size(), 1u);

  // A new run over the same ledger file shows nothing again.
  s.reset();
  auto again = Ready();
  // The file holds the record as submitted with no receipt owed, so Submit returns without showing
  // or sending anything.
  ASSERT_EQ(again->Poll(support::Context::Background(), kNow + 2min), nullptr);
  EXPECT_EQ(transport->shown.size(), 1u);
  EXPECT_EQ(server.Receipts().size(), 1u);
}

TEST_F(ServiceTest, PollsNothingWhenNotLiveOrNotEnabled) {
  server.items = {MessageJson(kFirst)};
  auto s = Make();
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow), ErrDeferred());  // no session
  s->Configure(Account(), true, false, true);
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow), ErrDeferred());  // no permission
  s->Configure(Account(), true, true, false);
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow), ErrDeferred());  // not safe
  EXPECT_EQ(server.inbox_calls, 0);
  server.enabled = false;
  // Polls at the same kNow still go through, because a deferred poll returns before next_ is set.
  s->Configure(Account(), true, true, true);
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  EXPECT_TRUE(transport->shown.empty());
  // A page marked as not enabled ends the poll before its messages are read and without a status
  // callback.
  EXPECT_TRUE(statuses.empty());
}

TEST_F(ServiceTest, ReceiptsAreRetriedAndServerReceiptsClearThem) {
  server.items = {MessageJson(kFirst)};
  // Only receipts fail, so the message is shown and recorded while its receipt stays owed.
  server.receipt_status = 500;
  auto s = Ready();
  support::Err err = s->Poll(support::Context::Background(), kNow);
  EXPECT_TRUE(support::IsIn(err, *ErrHTTP())) << support::MessageOf(err);
  EXPECT_TRUE(s->CurrentLedger().Records.at(Native(kFirst)).ReceiptPending);
  EXPECT_TRUE(support::IsIn(s->CurrentStatus().Error, *ErrHTTP()));
  EXPECT_EQ(s->CurrentStatus().AccountKey, Account().Key());

  server.receipt_status = 200;
  // The second poll sends just the receipt: still one message shown, but two receipts logged, the
  // refused one included.
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow + 1min), nullptr);
  EXPECT_EQ(transport->shown.size(), 1u);
  EXPECT_EQ(server.Receipts().size(), 2u);
  EXPECT_FALSE(s->CurrentLedger().Records.at(Native(kFirst)).ReceiptPending);
  EXPECT_EQ(s->CurrentStatus().Error, nullptr);

  // A message the server already knows as handled is not shown; a pending flag is cleared.
  server.items = {MessageJson(kSecond, "[]", "null", At(kNow))};
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow + 2min), nullptr);
  EXPECT_EQ(transport->shown.size(), 1u);
}

TEST_F(ServiceTest, ARecordReservedByACrashedRunIsNotShownAndMarksUncertain) {
  {
    // Writes the ledger as it stands between the two saves in Submit: ReservedAt is set,
    // SubmittedAt is not.
    Ledger l;
    Record r;
    r.Account = Account().Key();
    r.MessageID = kFirst;
    r.NativeID = Native(kFirst);
    r.ReservedAt = storeformat::FromWall(kNow - 1min);
    l.Records[r.NativeID] = r;
    ASSERT_EQ(tovami::productnotifications::Store(path).Save(l), nullptr);
  }
  server.items = {MessageJson(kFirst)};
  auto s = Ready();
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  EXPECT_TRUE(transport->shown.empty());
  EXPECT_TRUE(s->CurrentStatus().Uncertain);
  ASSERT_FALSE(statuses.empty());
  EXPECT_TRUE(statuses.back().Uncertain);
}

TEST_F(ServiceTest, ShowingFailuresAndReconfigurationDuringShow) {
  server.items = {MessageJson(kFirst)};
  auto s = Ready();
  // A failed Show withdraws the reservation, so the ledger is empty and the next poll can try
  // again. Poll does not report ErrDeferred, hence no status.
  transport->fail = ErrDeferred();
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow), ErrDeferred());
  EXPECT_TRUE(s->CurrentLedger().Records.empty());
  EXPECT_TRUE(statuses.empty());

  // Signing out while the notification is handed over: it is taken off screen again.
  transport->fail = nullptr;
  transport->during_show = [&] { s->Configure(Session{}, false, false, false); };
  // Configure runs inside Show and takes the service's mutex, so this would hang if Submit held it
  // there. The changed generation then stops the submission before any receipt is sent.
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow + 1min), ErrStale());
  // Once by the sign-out (the reserved record is live), once by the overtaken submission.
  EXPECT_EQ(transport->removed, (std::vector<std::string>{Native(kFirst), Native(kFirst)}));
  EXPECT_TRUE(server.Receipts().empty());
}

TEST_F(ServiceTest, ActivationsSendConfirmedReceipts) {
  server.items = {MessageJson(kFirst, kButtons), MessageJson(kSecond, kButtons)};
  auto s = Ready();
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  ASSERT_EQ(transport->shown.size(), 2u);
  const auto ctx = support::Context::Background();
  // In turn: past the two buttons, a leading zero, a plus sign that from_chars does not accept, no
  // "button-" prefix, and no digits. None sends a receipt, so the count below stays at the two
  // from the poll.
  for (const char* bad : {"button-2", "button-01", "button-+1", "open", "button-"}) {
    EXPECT_EQ(s->Activate(ctx, Native(kFirst), bad, kNow), ErrPayload()) << bad;
  }
  EXPECT_EQ(s->Activate(ctx, "tovami.product.unknown", "", kNow), ErrPayload());
  EXPECT_EQ(server.Receipts().size(), 2u);

  // The page does not open: the notification stays active and can be tried again.
  open_error = support::NewError("no browser");
  // The receipt goes out before the page is opened, so the retry below sends "action more" a
  // second time.
  EXPECT_EQ(s->Activate(ctx, Native(kFirst), "button-1", kNow), ErrOpen());
  EXPECT_FALSE(s->CurrentLedger().Records.at(Native(kFirst)).Dismissed);
  open_error = nullptr;
  ASSERT_EQ(s->Activate(ctx, Native(kFirst), "button-1", kNow), nullptr);
  EXPECT_EQ(opened.back(), "https://docs.tovami.example/n");
  EXPECT_TRUE(s->CurrentLedger().Records.at(Native(kFirst)).Dismissed);
  EXPECT_EQ(s->Activate(ctx, Native(kFirst), "", kNow), ErrPayload());  // already handled

  ASSERT_EQ(s->Activate(ctx, Native(kSecond), "button-0", kNow), nullptr);
  // Both entries come from the first message, one failed and one successful opening; dismissing
  // opens nothing.
  EXPECT_EQ(opened.size(), 2u);
  auto receipts = server.Receipts();
  EXPECT_EQ(receipts.back(), kSecond + " dismissed ");
  EXPECT_EQ(receipts[receipts.size() - 2], kFirst + " action more");
  EXPECT_EQ(transport->removed, (std::vector<std::string>{Native(kFirst), Native(kSecond)}));
}

TEST_F(ServiceTest, SignOutRemovesLiveNotificationsAndRefusalsAreReported) {
  server.items = {MessageJson(kFirst)};
  auto s = Ready();
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  // Both flags stay true, so the change of account alone must clear the screen.
  s->Configure(Session{}, true, true, true);
  EXPECT_EQ(transport->removed, std::vector<std::string>{Native(kFirst)});
  // A refreshed token of the same account keeps what is on screen.
  s->Configure(Account("tok-2"), true, true, true);
  // This step goes from token to token within one account. The one before came from the empty
  // session, whose key matches no record, so neither removes anything.
  s->Configure(Account("tok-3"), true, true, true);
  EXPECT_EQ(transport->removed.size(), 1u);
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow + 1s), nullptr);  // a new session polls at once
  EXPECT_EQ(transport->shown.size(), 1u);

  server.inbox_status = 401;
  s->Configure(Account("tok-4"), true, true, true);
  EXPECT_EQ(s->Poll(support::Context::Background(), kNow + 2s), ErrAuthorization());
  EXPECT_EQ(s->CurrentStatus().Error, ErrAuthorization());
}

TEST_F(ServiceTest, AFullLedgerEvictsTheOldestDeliveredRecordOrRefuses) {
  Ledger l;
  for (int i = 0; i < 4096; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    Record r;
    r.Account = Account().Key();
    r.MessageID = id;
    r.NativeID = Native(id);
    // Reservation times rise by one second with i, so record 0 is the oldest. No record has an
    // expiry, which keeps the 24-hour cleanup from making room.
    r.ReservedAt = storeformat::FromWall(kNow - std::chrono::hours(24 * 10) + std::chrono::seconds(i));
    r.SubmittedAt = r.ReservedAt;
    r.ReceiptPending = true;
    l.Records[r.NativeID] = r;
  }
  ASSERT_EQ(tovami::productnotifications::Store(path).Save(l), nullptr);
  server.items = {MessageJson(kFirst)};
  {
    auto s = Ready();
    // All 4096 records still owe a receipt, so none may be evicted and the new message is refused
    // unshown.
    EXPECT_EQ(s->Poll(support::Context::Background(), kNow), ErrStore());
    EXPECT_TRUE(transport->shown.empty());
  }
  const std::string oldest = Native("00000000-0000-4000-8000-000000000000");
  l.Records.at(oldest).ReceiptPending = false;
  // With two records free to go, one second apart, the test proves that the older is chosen and
  // not just any. One leaves and one enters, so the size stays 4096.
  l.Records.at(Native("00000000-0000-4000-8000-000000000001")).ReceiptPending = false;
  ASSERT_EQ(tovami::productnotifications::Store(path).Save(l), nullptr);
  auto s = Ready();
  ASSERT_EQ(s->Poll(support::Context::Background(), kNow), nullptr);
  EXPECT_EQ(transport->removed, std::vector<std::string>{oldest});
  EXPECT_EQ(transport->shown, std::vector<std::string>{Native(kFirst)});
  EXPECT_EQ(s->CurrentLedger().Records.size(), 4096u);
}

}  // namespace
}  // namespace tovami::productnotifications
