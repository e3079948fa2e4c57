/*
 * Runs Client against a loopback TLS server and Store against a temporary directory. The fixture's
 * handler answers with whatever answer and status hold and records the request, so a test sets
 * those two, makes a call and then inspects the seen fields. A request count of zero shows that
 * bad arguments were stopped before any traffic. The store test writes one record, compares text
 * and round trip, then replaces the file with broken variants.
 */
#include "desktop/infrastructure/productnotifications/productnotifications.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"

namespace tovami::productnotifications {
namespace {

using platform::testing::LoopbackServer;
using platform::testing::TestCA;

const std::string kMessage = "0f8fad5b-d9cb-469f-a165-70867728950e";
// As long as a real account key, which is 64 hex digits.
const std::string kAccount(64, 'c');

using tovami::testsupport::ReadFile;

// The publication date lies before the fixture's fixed clock and the button opens tovami.example,
// so the message passes only on a page that lists that host.
std::string MessageJson(const std::string& id = kMessage) {
  return R"({"id":")" + id +
         R"(","productSlug":"tovami","title":"New","body":"Hello","buttons":[{"id":"open","label":"Open","action":"open_url","url":"https://tovami.example/x"}],)"
         R"("expiresAt":null,"publishedAt":"2026-12-01T00:00:00Z","receipt":{"receivedAt":null,"readAt":null,"dismissedAt":null,"actionIds":[]}})";
}

TEST(ProductNotificationsClient, OnlyHttpsOrigins) {
  // Plain http is refused even for loopback, and so is an origin with a path.
  for (const char* bad : {"http://localhost:8080", "http://127.0.0.1", "http://tovami.example", "https://tovami.example/api"}) {
    auto c = Client::New(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error(), ErrPayload());
  }
  // A lone trailing slash is accepted and dropped, which matters because request paths are
  // appended with their own slash.
  EXPECT_EQ(Client::New("https://tovami.example/")->Origin(), "https://tovami.example");
}

struct ProductNotificationsServer : ::testing::Test {
  // Must stay above server, whose initializer takes its certificate files from it; members are
  // built in declaration order.
  TestCA ca;
  LoopbackServer server{ca.CertFile(), ca.KeyFile()};
  std::string answer;
  int status = 200;
  int requests = 0;
  std::string seen_target, seen_body, seen_type, seen_auth;

  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      seen_target = req.target;
      seen_body = req.body;
      seen_type = req.get_header_value("Content-Type");
      seen_auth = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(answer, "application/json");
    };
    // The pattern matches the path alone; the query is checked through seen_target.
    server.Server().Get("/api/v1/notifications", handler);
    server.Server().Post(R"(/api/v1/notifications/[^/]+/receipt)", handler);
    server.Start();
  }
  Client MakeClient() {
    platform::HttpClientOptions o;
    // The server's certificate comes from the test CA, which the client would otherwise not
    // accept.
    o.ca_file = ca.CaFile();
    auto c = Client::New(server.Base(), std::make_shared<platform::HttpClient>(o));
    EXPECT_TRUE(c);
    // Fixed at 25 days after the messages' publication, so the result does not depend on the day
    // the test runs.
    c->Now = [] { return storeformat::ToWall(*storeformat::ParseTime("2026-12-26T00:00:00Z")); };
    return *c;
  }
  accounthttp::Session Signed() { return accounthttp::Session{server.Base(), "user-1", "tok"}; }
};

TEST_F(ProductNotificationsServer, ReadsAValidInboxPage) {
  // The surplus extra field must be ignored, since answers are decoded leniently.
  answer = R"({"success":true,"data":{"items":[)" + MessageJson() +
           R"(],"nextCursor":"abc_1","allowedActionHosts":["tovami.example"],"enabled":true,"extra":1}})";
  auto page = MakeClient().Inbox(support::Context::Background(), Signed(), "c-1");
  ASSERT_TRUE(page) << page.error()->Message();
  EXPECT_EQ(seen_target, "/api/v1/notifications?cursor=c-1&limit=20&productSlug=tovami");
  // Inbox sends no body, hence no content type.
  EXPECT_EQ(seen_type, "");
  EXPECT_EQ(seen_auth, "Bearer tok");
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Buttons[0].URL, "https://tovami.example/x");
  EXPECT_EQ(page->NextCursor, "abc_1");
  EXPECT_TRUE(page->Enabled);
}

TEST_F(ProductNotificationsServer, RefusesBadCursorsAndBadPages) {
  Client c = MakeClient();
  EXPECT_EQ(c.Inbox(support::Context::Background(), Signed(), std::string(257, 'a')).error(), ErrPayload());
  EXPECT_EQ(c.Inbox(support::Context::Background(), Signed(), "a+b").error(), ErrPayload());
  // Both cursors were refused before a request was made.
  EXPECT_EQ(requests, 0);
  std::string many;
  for (int i = 0; i < 21; ++i) {
    char id[40];
    // Every id is different, for example 7 ends in 000000000007, so this page can fail only for
    // its count of 21 and not for duplicates. An id is 36 characters and fits the buffer with its
    // terminator.
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012d", i);
    many.append(i ? "," : "").append(MessageJson(id));
  }
  // Closes both the data object and the envelope around it.
  const std::string tail = R"(,"allowedActionHosts":["tovami.example"],"enabled":true}})";
  // In turn: too many items, the same message twice, nextCursor missing altogether, and a button
  // whose host the page does not list.
  for (const std::string& body : {
           R"({"success":true,"data":{"items":[)" + many + R"(],"nextCursor":null)" + tail,
           R"({"success":true,"data":{"items":[)" + MessageJson() + "," + MessageJson() + R"(],"nextCursor":null)" + tail,
           std::string(R"({"success":true,"data":{"items":[],"allowedActionHosts":[],"enabled":true}})"),
           R"({"success":true,"data":{"items":[)" + MessageJson() + R"(],"nextCursor":null,"allowedActionHosts":["other.example"],"enabled":true}})",
       }) {
    answer = body;
    EXPECT_EQ(c.Inbox(support::Context::Background(), Signed(), "").error(), ErrPayload()) << body.substr(0, 120);
  }
  // The redirect is reported, not followed, and the status becomes part of the message while the
  // error still unwraps to ErrHTTP.
  status = 302;
  auto redirected = c.Inbox(support::Context::Background(), Signed(), "");
  EXPECT_EQ(redirected.error()->Message(), "product_notification_http_302");
  EXPECT_TRUE(support::IsIn(redirected.error(), *ErrHTTP()));
}

TEST_F(ProductNotificationsServer, SendsReceipts) {
  Client c = MakeClient();
  // Four refusals in a row: an action id on a read event, an action id of 33 characters, a
  // malformed message id and an unknown event.
  EXPECT_EQ(c.SendReceipt(support::Context::Background(), Signed(), kMessage, "read", "x").error(), ErrPayload());
  EXPECT_EQ(c.SendReceipt(support::Context::Background(), Signed(), kMessage, "action", std::string(33, 'a')).error(),
            ErrPayload());
  EXPECT_EQ(c.SendReceipt(support::Context::Background(), Signed(), "not-a-uuid", "read", "").error(), ErrPayload());
  EXPECT_EQ(c.SendReceipt(support::Context::Background(), Signed(), kMessage, "opened", "").error(), ErrPayload());
  EXPECT_EQ(requests, 0);
  answer = R"({"success":true,"data":{"receivedAt":"2026-12-26T10:00:00Z","readAt":null,"dismissedAt":null,"actionIds":["open"]}})";
  auto r = c.SendReceipt(support::Context::Background(), Signed(), kMessage, "action", "open");
  ASSERT_TRUE(r) << r.error()->Message();
  EXPECT_EQ(seen_target, "/api/v1/notifications/" + kMessage + "/receipt");
  // Compared as exact text, so the order of the keys counts too.
  EXPECT_EQ(seen_body, R"({"productSlug":"tovami","event":"action","actionId":"open"})");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_TRUE(r->ReceivedAt.has_value());
  EXPECT_EQ(r->ActionIDs, std::vector<std::string>{"open"});
  status = 401;
  // A 401 gives the plain authorization error, without the status in its text that the 302 had.
  EXPECT_EQ(c.SendReceipt(support::Context::Background(), Signed(), kMessage, "read", "").error(), ErrAuthorization());
}

// The values are chosen for the encoder: angle brackets in the label, half a second in the
// reservation time, two times left unset and one flag that differs from its default. The record is
// filed under its NativeID, as ValidateLedger demands.
Ledger OneRecord() {
  Record r;
  r.Account = kAccount;
  r.MessageID = kMessage;
  r.NativeID = NativeID(kAccount, kMessage);
  r.Buttons = {Button{"open", "Open <now>", "open_url", "https://tovami.example/x"}};
  r.Hosts = {"tovami.example"};
  r.ReservedAt = *storeformat::ParseTime("2026-12-26T10:00:00.5Z");
  r.ReceiptPending = true;
  Ledger l;
  l.Records[r.NativeID] = r;
  return l;
}

TEST(ProductNotificationsStore, SavesLoadsAndRefusesBrokenLedgers) {
  platform::testing::TempDir dir;
  // Nothing in this test creates the directory d, so the save has to.
  Store store(dir.Path() + "/d/product-notifications.json");
  auto empty = store.Load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Schema, 1);
  EXPECT_TRUE(empty->Records.empty());
  const Ledger l = OneRecord();
  ASSERT_EQ(store.Save(l), nullptr);
  const std::string text = ReadFile(store.Path);
  EXPECT_EQ(text.find(R"({"schema":1,"records":{"tovami.product.)"), 0u) << text;
  // Angle brackets are escaped in the file, yet the load below must give back the original label.
  EXPECT_NE(text.find(R"("label":"Open \u003cnow\u003e")"), std::string::npos);
  EXPECT_NE(text.find(R"("expiresAt":null,"reservedAt":"2026-12-26T10:00:00.5Z","submittedAt":null)"), std::string::npos);
  EXPECT_EQ(*store.Load(), l);
  // Just the ledger itself; the temporary file used for the replacement must be gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path() + "/d"), {}), 1);

  std::string unknown = text;
  // Position 1 is right after the opening brace, so the text stays valid JSON and fails only for
  // the unknown key.
  unknown.insert(1, R"("other":1,)");
  for (const std::string& bad : {text + " {}", unknown, std::string(R"({"schema":1,"records":null})"),
                                 std::string(R"({"schema":2,"records":{}})")}) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before Load runs.
    std::ofstream(store.Path, std::ios::trunc) << bad;
    EXPECT_EQ(store.Load().error(), ErrStore()) << bad.substr(0, 60);
  }
  Ledger wrong_key = l;
  // The right side is evaluated first, so begin() still finds the original record; afterwards the
  // new key sorts ahead of it. The copy fails because its key is not its NativeID.
  wrong_key.Records["other"] = wrong_key.Records.begin()->second;
  EXPECT_EQ(store.Save(wrong_key), ErrStore());

  const std::string target = dir.Path() + "/real.json";
  std::ofstream(target) << text;
  const std::string link = dir.Path() + "/link.json";
  // The link leads to a perfectly valid ledger, so both refusals are due to the link alone.
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(Store(link).Load().error(), ErrStore());
  EXPECT_EQ(Store(link).Save(l), ErrStore());
  // The refused save must not have written through the link.
  EXPECT_EQ(ReadFile(target), text);
}

}  // namespace
}  // namespace tovami::productnotifications
