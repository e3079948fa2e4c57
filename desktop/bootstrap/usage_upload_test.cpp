/*
 * Runs the upload schedule inside a whole app against a fake issuer and a clock the tests control.
 * The fixture's usage handler takes its next status from a queue and logs each request, so tests
 * steer failures through the queue and count attempts in the log. Ledger checks read the file on
 * disk, which shows what a restart would find. Uploads finish in the background, so a test waits
 * with RunUntil for the request count and for busy to clear before it looks at the schedule.
 */
#include <deque>

#include "desktop/bootstrap/app_test_fixture.h"
#include "desktop/infrastructure/usageupload/ledger.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using account::testing::Issuer;

struct UsageUploadSchedule : testing::AppFixture {
  // Guards statuses and sent, which the request handler and the test body both use.
  std::mutex usage_mu;
  std::deque<int> statuses;  // answers to come; 200 once they run out
  std::vector<std::string> sent;  // "<date> <sessions> <bearer>"

  UsageUploadSchedule() {
    extra_access_claims = R"(,"usage_consent_version":"usage-v1","usage_consent_at":"2026-12-01T00:00:00Z")";
    issuer.Set("consent", Issuer::Json({{"data", {{"accepted", true}, {"decided", true}, {"version", "usage-v1"}}}}));
    issuer.Set("usage", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = support::ParseJson(req.body);
      std::lock_guard lock(usage_mu);
      int status = 200;
      if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      // Logged whatever the status, so Sent() counts refused and failed attempts as well as
      // accepted days.
      sent.push_back((*body)["date"].get<std::string>() + " " + std::to_string((*body)["sessions"].get<int>()) + " " +
                     req.get_header_value("Authorization").substr(0, 20));
      res.status = status;
      support::Json day = *body;
      // The answer is the day as received, without sourceId; the client reads it back as the echo
      // of its report.
      day.erase("sourceId");
      res.set_content(support::Json{{"success", true}, {"data", day}}.dump(), "application/json");
    });
  }
  std::size_t Sent() {
    std::lock_guard lock(usage_mu);
    return sent.size();
  }
  std::string Today() { return usageupload::LocalDate(clock.WallNow()); }
  std::string Yesterday() { return usageupload::LocalDate(clock.WallNow() - 24h); }
  std::string TwoDaysAgo() { return usageupload::LocalDate(clock.WallNow() - 48h); }
  // Reads the file anew at each call, so the view must already hold a path, which a successful
  // configuration sets.
  usageupload::Ledger Ledger() { return *usageupload::Store(app->UsageUpload().path).Load(); }
};

// Follows one ledger through a first upload, an idle pass, a restart, two failures and a recovery.
// The request count goes 1, 3, 4, 6.
TEST_F(UsageUploadSchedule, SendsChangedDaysBacksOffAndKeepsAcknowledgements) {
  Make();
  app->StartServices();
  ASSERT_TRUE(SignIn());
  ASSERT_TRUE(RunUntil([&] { return Account().UsageReporting && Sent() == 1 && !app->UsageUpload().busy; }));
  EXPECT_EQ(Account().UsageSharing, "shared");
  const std::string path = app->UsageUpload().path;
  EXPECT_EQ(path, platform::JoinPath(data, "usage-upload/" +
                                               usageupload::Key({issuer.Base(), "user-1", "x"}) + ".json"));
  EXPECT_EQ(Ledger().Acked.at(Today()).Visited, true);
  EXPECT_EQ(app->UsageUpload().next, clock.WallNow() + 5min);

  // Nothing pending: no request, the next flush five minutes on.
  clock.Advance(5min);
  Settle();
  EXPECT_EQ(Sent(), 1u);

  // Two changed days, the second refused by the server: the first is acknowledged.
  {
    // The days are written straight to the file; the running app keeps its own ledger in memory,
    // so they only count after the restart below.
    usageupload::Ledger l = Ledger();
    l.Days[TwoDaysAgo()] = usageupload::Day{TwoDaysAgo(), true, 2, 1000, 10};
    l.Days[Yesterday()] = usageupload::Day{Yesterday(), true, 1, 500, 3};
    ASSERT_EQ(usageupload::Store(path).Save(l), nullptr);
  }
  Make();  // a new run reads the ledger back
  app->StartServices();
  {
    std::lock_guard lock(usage_mu);
    // The first 200 accepts the older day, the first 500 fails the newer one and the second 500 is
    // kept for the retry. After that the handler answers 200 again.
    statuses = {200, 500, 500};
  }
  ASSERT_TRUE(SignIn());
  ASSERT_TRUE(RunUntil([&] { return Sent() == 3 && !app->UsageUpload().busy && app->UsageUpload().retry != support::Duration{}; }));
  // Today was acknowledged with no sessions. The added dictation makes it differ from that copy,
  // so it becomes pending again beside yesterday.
  app->RecordUsageUpload(clock.WallNow(), domain::Usage{1500, 7, {}});
  EXPECT_EQ(Ledger().Days.at(Today()).Sessions, 1);
  EXPECT_TRUE(Ledger().Acked.count(TwoDaysAgo()));
  EXPECT_FALSE(Ledger().Acked.count(Yesterday()));
  EXPECT_EQ(app->UsageUpload().retry, support::Duration(15s));
  EXPECT_EQ(app->UsageUpload().next, clock.WallNow() + 15s);
  // The time is passed in while the clock stands still. At 14 seconds the flush is too early; at
  // exactly 15 it runs, since only a time before next is turned away.
  app->FlushUsageUpload(clock.WallNow() + 14s);
  Settle();
  EXPECT_EQ(Sent(), 3u);
  app->FlushUsageUpload(clock.WallNow() + 15s);
  // Two days are pending, but the pass stops at the first failure, so the count rises by one, not
  // two.
  ASSERT_TRUE(RunUntil([&] { return Sent() == 4 && !app->UsageUpload().busy; }));
  EXPECT_EQ(app->UsageUpload().retry, support::Duration(30s));
  auto all = events.All();
  EXPECT_NE(std::find(all.begin(), all.end(), "usage_upload usage_upload_http"), all.end());

  // The changed day is sent whole once the server answers again.
  app->FlushUsageUpload(clock.WallNow() + 45s);
  ASSERT_TRUE(RunUntil([&] { return Sent() == 6 && !app->UsageUpload().busy; }));
  EXPECT_EQ(app->UsageUpload().retry, support::Duration{});
  EXPECT_EQ(Ledger().Acked.at(Today()).Sessions, 1);
  EXPECT_TRUE(usageupload::Pending(Ledger()).empty());
}

TEST_F(UsageUploadSchedule, RefusalStopsUntilSharingIsSetAgain) {
  Make();
  app->StartServices();
  {
    std::lock_guard lock(usage_mu);
    statuses = {401};
  }
  ASSERT_TRUE(SignIn());
  ASSERT_TRUE(RunUntil([&] { return Sent() == 1 && !app->UsageUpload().busy; }));
  Settle();
  EXPECT_FALSE(Account().UsageReporting);
  EXPECT_FALSE(app->UsageUpload().deniedToken.empty());
  app->RecordUsageUpload(clock.WallNow(), domain::Usage{1500, 7, {}});
  // An hour is well past the five-minute spacing, so it is the refusal and not the timing that
  // holds the request back.
  app->FlushUsageUpload(clock.WallNow() + 1h);
  Settle();
  EXPECT_EQ(Sent(), 1u);
  // Today's entry exists from the mark made at sign-in, before the refusal, which is why at()
  // finds it with zero sessions.
  EXPECT_EQ(Ledger().Days.at(Today()).Sessions, 0);  // not recorded while refused

  issuer.Set("consent", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":{"accepted":true,"decided":true,"version":"usage-v1"}})", "application/json");
  });
  app->SetUsageSharing(true);
  // The refused day was not acknowledged, so it is still pending and makes the second request.
  ASSERT_TRUE(RunUntil([&] { return Sent() == 2 && !app->UsageUpload().busy; }));
  EXPECT_TRUE(Account().UsageReporting);
  EXPECT_TRUE(app->UsageUpload().deniedToken.empty());
}

TEST_F(UsageUploadSchedule, NotSharedOrOfflineLeavesItOffAndSignOutCancels) {
  issuer.Set("consent", Issuer::Json({{"data", {{"accepted", false}, {"decided", true}, {"version", ""}}}}));
  Make();
  app->StartServices();
  ASSERT_TRUE(SignIn());
  ASSERT_TRUE(RunUntil([&] { return Account().UsageSharing == "not_shared"; }));
  Settle();
  EXPECT_FALSE(Account().UsageReporting);
  EXPECT_EQ(Sent(), 0u);

  // A stalled upload is cancelled by the sign-out and the schedule is off.
  std::mutex stall_mu;
  std::condition_variable stall_cv;
  bool release = false;
  std::atomic<bool> arrived{false};
  // Replaces the fixture's handler, so these requests do not appear in sent; arrived reports them
  // instead.
  issuer.Set("usage", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    std::unique_lock lock(stall_mu);
    stall_cv.wait_for(lock, 60s, [&] { return release; });  // the test lets go; the bound only ends a hang
    res.status = 500;
  });
  issuer.Set("consent", Issuer::Json({{"data", {{"accepted", true}, {"decided", true}, {"version", "usage-v1"}}}}));
  app->SetUsageSharing(true);
  // Waits until the request has reached the server, so that the sign-out meets an upload truly in
  // flight.
  ASSERT_TRUE(RunUntil([&] { return arrived.load() && app->UsageUpload().busy; }));
  app->SignOut();
  // Checked while the handler is still held: the sign-out clears busy at once and does not wait
  // for the worker.
  EXPECT_FALSE(app->UsageUpload().busy);
  EXPECT_FALSE(Account().UsageReporting);
  ASSERT_TRUE(RunUntil([&] { return Account().Phase == "signed_out"; }));
  {
    std::lock_guard lock(stall_mu);
    // The handler uses locals of this test by reference, so it is let go before they end. The late
    // result then arrives under an old epoch and must change nothing.
    release = true;
  }
  stall_cv.notify_all();
  Settle();
  EXPECT_FALSE(app->UsageUpload().configured);

  // The issuer still answers that consent is given, yet ConfigureUsageUpload suspends on the
  // Offline option before it looks at the session.
  Make([](AppOptions& o, AppParts&) { o.Offline = true; });
  ASSERT_TRUE(SignIn());
  Settle();
  EXPECT_FALSE(Account().UsageReporting);
}

}  // namespace
}  // namespace tovami::bootstrap
