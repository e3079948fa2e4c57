/*
 * Runs the usage upload client against a loopback HTTP server and the ledger store against a
 * temporary folder. The fixture's PUT handler records what a request carried and answers with
 * whatever `status` and `answer` hold at that moment, so a test sets those two, calls Report, then
 * checks the recorded request or the returned error. Errors are checked by equality with a shared
 * error value, by membership through IsIn, or by message text. The store test writes ledger text
 * straight to the store's path to see which forms Load accepts.
 */
#include "desktop/infrastructure/usageupload/usageupload.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/loopback_server.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::usageupload {
namespace {

using platform::testing::LoopbackServer;

using tovami::testsupport::ReadFile;

// Has the 32 characters that a generated ledger source has; Report refuses a source such as
// "short" before it sends anything.
const std::string kSource(32, 'a');

// Sends 40 words, one fewer than the fixture's default answer, so a test can tell the server's
// echo from the day that was sent.
Day SentDay() { return Day{"2026-12-26", true, 3, 4500, 40}; }

TEST(UsageUploadClient, OriginRules) {
  struct Case {
    const char* address;
    const char* origin;  // null: refused
  } cases[] = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://accounts.example.com", "https://accounts.example.com"},
      {"https://accounts.example.com//", "https://accounts.example.com"},
      {"http://example.com", nullptr},
      {"https://accounts.example.com/api", nullptr},
      {"https://user@accounts.example.com", nullptr},
      {"https://accounts.example.com/?q=1", nullptr},
      {"https://accounts.example.com/#f", nullptr},
      {"https://", nullptr},
      {"mailto:someone", nullptr},
  };
  for (const Case& c : cases) {
    auto client = Client::New(c.address);
    if (c.origin == nullptr) {
      // Stops the test on the wrong outcome, because the next line reads the error side of the
      // result.
      ASSERT_FALSE(client) << c.address;
      EXPECT_EQ(client.error(), ErrPayload());
    } else {
      ASSERT_TRUE(client) << c.address;
      EXPECT_EQ(client->Origin(), c.origin);
    }
  }
}

struct UsageUploadServer : ::testing::Test {
  LoopbackServer server;
  // Echoes 41 words for the 40 sent and is accepted, while the table of refused answers has 39:
  // the server's count may run ahead of the report but not behind it.
  std::string answer = R"({"success":true,"data":{"date":"2026-12-26","visited":true,"sessions":3,"speechMs":4500,"words":41,"productSlug":"tovami"}})";
  int status = 200;
  std::string seen_method, seen_path, seen_body, seen_auth, seen_accept, seen_type;
  // Counts arrivals, which lets a test show that a refusal happened before anything reached the
  // server.
  int requests = 0;

  void SetUp() override {
    server.Server().Put("/api/v1/usage", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      seen_method = req.method;
      seen_path = req.path;
      seen_body = req.body;
      seen_auth = req.get_header_value("Authorization");
      seen_accept = req.get_header_value("Accept");
      seen_type = req.get_header_value("Content-Type");
      res.status = status;
      // Gives a client that follows redirects somewhere to go; the 302 case expects the 302 itself
      // to be reported.
      if (status == 302) res.set_header("Location", "/elsewhere");
      res.set_content(answer, "application/json");
    });
    server.Start();
  }
  // The added slash is dropped by New, so the client's origin still equals the issuer in Signed,
  // which has none.
  Client MakeClient() { return *Client::New(server.Base() + "/"); }
  Session Signed() { return Session{server.Base(), "user-1", "tok123"}; }
};

TEST_F(UsageUploadServer, SendsTheDayAndAcceptsAMatchingEcho) {
  auto echo = MakeClient().Report(support::Context::Background(), Signed(), kSource, SentDay());
  ASSERT_TRUE(echo) << echo.error()->Message();
  // 41 is the server's number, so Report returns the echo and not the day it was given.
  EXPECT_EQ(echo->Words, 41);
  EXPECT_EQ(seen_method, "PUT");
  EXPECT_EQ(seen_auth, "Bearer tok123");
  EXPECT_EQ(seen_accept, "application/json");
  EXPECT_EQ(seen_type, "application/json");
  // Compared as text, which fixes the key order and the absence of spaces as well as the values.
  EXPECT_EQ(seen_body, R"({"sourceId":")" + kSource +
                           R"(","productSlug":"tovami","date":"2026-12-26","visited":true,"sessions":3,"speechMs":4500,"words":40})");
}

TEST_F(UsageUploadServer, RefusesBeforeSendingWhatCannotBeSent) {
  Client c = MakeClient();
  Session trailing = Signed();
  // Unlike the address given to New, the issuer is not normalized: one extra slash makes it a
  // different issuer.
  trailing.Issuer += "/";
  EXPECT_EQ(c.Report(support::Context::Background(), trailing, kSource, SentDay()).error(), ErrAuthorization());
  Session spaced = Signed();
  spaced.Token = "a b";
  EXPECT_EQ(c.Report(support::Context::Background(), spaced, kSource, SentDay()).error(), ErrAuthorization());
  EXPECT_EQ(c.Report(support::Context::Background(), Signed(), "short", SentDay()).error(), ErrPayload());
  // Contradicts itself: a day without a visit that still counts one session.
  Day idle{"2026-12-26", false, 1, 0, 0};
  EXPECT_EQ(c.Report(support::Context::Background(), Signed(), kSource, idle).error(), ErrPayload());
  // Has the right shape but is no calendar date, so a check of digits and dashes alone would let
  // it through.
  Day bad_date{"2026-02-30", true, 1, 0, 0};
  EXPECT_EQ(c.Report(support::Context::Background(), Signed(), kSource, bad_date).error(), ErrPayload());
  EXPECT_EQ(requests, 0);
}

TEST_F(UsageUploadServer, AnswersThatAreRefused) {
  // The 39-word row falls one short of the 40 sent, and the "other" row differs only in its
  // product. The last body is 1048577 spaces, one byte more than 1 MiB.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {302, "{}", "usage_upload_http_302"},
      {500, "{}", "usage_upload_http_500"},
      {401, "{}", "usage_upload_authorization"},
      {403, "{}", "usage_upload_authorization"},
      {200, R"({"success":true,"data":null})", "usage_upload_payload"},
      {200, R"({"success":false,"data":{}})", "usage_upload_payload"},
      {200, R"({"success":true,"data":{},"error":"x"})", "usage_upload_payload"},
      {200, R"({"success":true,"data":{"date":"2026-12-26","visited":true,"sessions":3,"speechMs":4500,"words":39,"productSlug":"tovami"}})",
       "usage_upload_payload"},
      {200, R"({"success":true,"data":{"date":"2026-12-26","visited":true,"sessions":3,"speechMs":4500,"words":40,"productSlug":"other"}})",
       "usage_upload_payload"},
      {200, std::string(1048577, ' '), "usage_upload_payload"},
  };
  for (const Case& c : cases) {
    status = c.status;
    answer = c.body;
    auto got = MakeClient().Report(support::Context::Background(), Signed(), kSource, SentDay());
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error()->Message(), c.want);
    // These messages carry the status code, so they are separate errors that belong to ErrHTTP;
    // 401 and 403 share one authorization message instead.
    if (c.status == 302 || c.status == 500) {
      EXPECT_TRUE(support::IsIn(got.error(), *ErrHTTP()));
    }
  }
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  // Cancelled before Report starts, so the error must be the cancellation and not an HTTP failure.
  cancel();
  status = 200;
  EXPECT_TRUE(support::IsCancelled(MakeClient().Report(ctx, Signed(), kSource, SentDay()).error()));
  // Client and session are made while the server still runs, since both take its base address;
  // only the request itself meets the stopped server.
  Client c = MakeClient();
  Session s = Signed();
  server.Stop();
  EXPECT_EQ(c.Report(support::Context::Background(), s, kSource, SentDay()).error(), ErrHTTP());
}

TEST(UsageUploadClient, AStalledServerEndsTheReportAtTheLimit) {
  EXPECT_EQ(Client::New("https://accounts.example.com")->Limit, std::chrono::seconds(30));
  LoopbackServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server.Server().Put("/api/v1/usage", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Holds the answer back until the test sets `release`, so only the client's own limit of 200
    // ms can end the call.
    EXPECT_TRUE(tovami::testsupport::WaitFor(cv, lock, [&] { return release; }));
    res.status = 500;
  });
  server.Start();
  Client c = *Client::New(server.Base());
  c.Limit = std::chrono::milliseconds(200);
  auto got = c.Report(support::Context::Background(), Session{server.Base(), "user-1", "tok"}, kSource, SentDay());
  {
    // Set under the mutex so the handler cannot miss it between testing the flag and going to
    // sleep. It comes before the assertions because a failed ASSERT returns at once and would
    // leave the handler waiting.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got);
  // Either error is accepted, as the limit may show up as a failed request or as an exceeded
  // deadline.
  EXPECT_TRUE(support::IsIn(got.error(), *ErrHTTP()) || support::IsDeadlineExceeded(got.error()))
      << got.error()->Message();
}

TEST(UsageUploadStore, NewLedgersSavedLedgersAndBrokenFiles) {
  platform::testing::TempDir dir;
  Store store(dir.Path() + "/usage-upload/account.json");
  // Without a file, Load makes a new ledger with a new source each time and writes nothing, so two
  // loads differ until one ledger is saved.
  auto a = store.Load(), b = store.Load();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Version, 1);
  EXPECT_EQ(a->Source.size(), 32u);
  EXPECT_NE(a->Source, b->Source);
  EXPECT_FALSE(std::filesystem::exists(store.Path));

  Ledger l = *a;
  l.Account = "<acct&>";
  l.Days["2026-12-26"] = SentDay();
  l.Acked["2026-12-25"] = Day{"2026-12-25", false, 0, 0, 0};
  ASSERT_EQ(store.Save(l), nullptr);
  EXPECT_EQ(ReadFile(store.Path), R"({"version":1,"account":"\u003cacct\u0026\u003e","source":")" + l.Source +
                                   R"(","days":{"2026-12-26":{"date":"2026-12-26","visited":true,"sessions":3,"speechMs":4500,"words":40}},)"
                                   R"("acked":{"2026-12-25":{"date":"2026-12-25","visited":false,"sessions":0,"speechMs":0,"words":0}}})");
  EXPECT_EQ(*store.Load(), l);

  // Refused in turn: an unknown version, a source of the wrong length, a day filed under a key
  // that is not its own date, and JSON that ends early.
  for (const std::string& text :
       {std::string(R"({"version":2,"source":")") + kSource + R"("})",
        std::string(R"({"version":1,"source":"xyz"})"),
        std::string(R"({"version":1,"source":")") + kSource + R"(","days":{"2026-12-27":{"date":"2026-12-26","visited":true}}})",
        std::string("{")}) {
    std::ofstream(store.Path, std::ios::trunc) << text;
    EXPECT_EQ(store.Load().error(), ErrStore()) << text;
  }
  // Differences that Load tolerates, all in one text: a key in capitals, a source in upper-case
  // hex, null for the days and an unknown key.
  std::ofstream(store.Path, std::ios::trunc) << R"({"VERSION":1,"source":")" << std::string(32, 'F') << R"(","days":null,"x":1})";
  EXPECT_TRUE(store.Load());
}

}  // namespace
}  // namespace tovami::usageupload
