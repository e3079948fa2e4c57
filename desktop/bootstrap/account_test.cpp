/*
 * Runs the account commands, maintenance, usage consent and picture download through a whole app,
 * and tests the sign-in's browser opener by itself. The fixture supplies the app, a local issuer
 * whose answers a test can replace, and a clock that moves when told to. Commands change the phase
 * at once and their results arrive later, so the tests start a command, run the loop until the
 * state shows its end, and then compare. Calling Make again stands for a new run of the program
 * over the same stored data.
 */
#include "desktop/bootstrap/account.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/bootstrap/app_test_fixture.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "testsupport/files.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

using tovami::testsupport::ReadFile;

// Every file under `root`, concatenated.
std::string AllFiles(const std::string& root) {
  std::string out;
  // A folder that does not exist gives an empty text; the directory iterator would throw on it.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out += ReadFile(e.path().string());
  }
  return out;
}

using AccountShell = AppFixture;

TEST_F(AccountShell, SignInRestoreAtStartAndSignOut) {
  Make();
  ASSERT_TRUE(SignIn());
  EXPECT_EQ(Account().Name, "Ana");
  EXPECT_EQ(Account().Email, "ana@tovami.example");
  EXPECT_EQ(Account().Subject, "user-1");
  EXPECT_EQ(Account().Credential, "");
  EXPECT_EQ(app->State().Preferences.AccountName, "Ana");
  // The display is checked in the file on disk too, since the next run starts from there.
  EXPECT_NE(ReadFile(platform::JoinPath(data, "preferences.json")).find("ana@tovami.example"), std::string::npos);
  // An hour of validity: renewed a minute before it ends.
  EXPECT_EQ(app->Maintenance().next, clock.WallNow() + 3540s);

  // A new run finds the stored token and restores the account without the browser.
  Make();
  // Counts the browser openings so far; the restore below must not add one.
  const int browsers = opened;
  app->StartServices();
  EXPECT_EQ(Account().Credential, "");
  ASSERT_TRUE(RunUntil([&] { return Account().Phase == "signed_in"; }));
  EXPECT_EQ(opened, browsers);
  EXPECT_EQ(Account().Name, "Ana");
  // The refresh token must not be readable in a file, neither in the data folder nor elsewhere in
  // the test's folder.
  EXPECT_EQ(AllFiles(data).find(current_refresh), std::string::npos);
  EXPECT_EQ(AllFiles(dir.Path()).find(current_refresh), std::string::npos);

  // The next renewal comes from the tick once the lead time has passed.
  const int before = token_calls;
  // One second past the renewal time of 3540 s. No direct call follows, so the renewal has to come
  // from the ticker.
  clock.Advance(3541s);
  ASSERT_TRUE(RunUntil([&] { return token_calls > before && Account().Phase == "signed_in"; }));

  app->SignOut();
  EXPECT_EQ(Account().Phase, "signing_out");
  ASSERT_TRUE(RunUntil([&] { return Account().Phase == "signed_out"; }));
  EXPECT_TRUE(Account().SignOut.Attempted);
  EXPECT_TRUE(Account().SignOut.RefreshTokenDeleted);
  EXPECT_TRUE(Account().SignOut.Revoked);
  // What came from the session is gone, while the issuer, its host and the portal come from the
  // profile and stay.
  EXPECT_EQ(Account().Name, "");
  EXPECT_EQ(Account().Issuer, issuer.Base());
  EXPECT_EQ(Account().IssuerHost, "127.0.0.1");
  EXPECT_EQ(Account().Portal, issuer.Base() + "/account");
  EXPECT_EQ(app->State().Preferences.AccountName, "");
  EXPECT_EQ(app->Maintenance().next, support::WallTime{});
}

TEST_F(AccountShell, TransientRestoreFailuresRetryQuietlyOthersShow) {
  Make();
  ASSERT_TRUE(SignIn());
  Make();
  // A 503 counts as a passing failure, so it must lead to a retry and not to a visible error.
  token_override = [](httplib::Response& res) {
    res.status = 503;
    return true;
  };
  app->StartServices();
  // Failed sets the delay and a renewal clears it, so a delay other than zero shows that the
  // failure has been handled.
  ASSERT_TRUE(RunUntil([&] { return app->Maintenance().retry != support::Duration{}; }));
  EXPECT_EQ(Account().Phase, "signed_out");
  EXPECT_EQ(Account().ErrorCode, "");
  // The first retry waits 2.5 to 5 s; this jitter source gives the least.
  EXPECT_EQ(app->Maintenance().retry, support::Duration(5s));
  EXPECT_EQ(app->Maintenance().next, clock.WallNow() + 2500ms);

  // Refused with invalid_grant: shown, the display forgotten, the schedule rests.
  token_override = nullptr;
  {
    // The issuer answers on its own thread, so the token it compares with is changed under the
    // lock.
    std::lock_guard lock(mu);
    current_refresh = "revoked";
  }
  const int before = token_calls;
  // Lands exactly on the due time, which counts as due because MaintainAccount holds back just
  // while now is earlier.
  clock.Advance(2500ms);
  app->MaintainAccount(clock.WallNow());
  ASSERT_TRUE(RunUntil([&] { return token_calls > before && Account().Phase == "signed_out" && !Account().ErrorCode.empty(); }));
  Settle();
  EXPECT_EQ(Account().ErrorDetail, "invalid_grant");
  EXPECT_EQ(Account().Credential, "absent");
  EXPECT_EQ(app->State().Preferences.AccountName, "");
  EXPECT_EQ(app->Maintenance().next, support::WallTime{});
  clock.Advance(60s);
  Settle();
  // One request for the refused renewal and none in the 60 s after it, although the ticker went on
  // through twelve periods.
  EXPECT_EQ(token_calls, before + 1);
}

TEST_F(AccountShell, CancelAndOvertakenResults) {
  // The browser is opened but does not complete the sign-in, so the command stays waiting until
  // something ends it.
  follow = false;
  Make();
  app->SignIn(false);
  EXPECT_EQ(Account().Phase, "signing_in");
  app->SignIn(false);  // refused while one runs
  app->RefreshAccount(false);
  EXPECT_EQ(Account().Phase, "signing_in");
  // Cancels after the page has opened, so that a sign-in really is waiting at that moment.
  ASSERT_TRUE(RunUntil([&] { return opened == 1; }));
  app->CancelSignIn();
  ASSERT_TRUE(RunUntil([&] { return Account().ErrorCode == "SIGN_IN_CANCELLED"; }));
  EXPECT_EQ(Account().Phase, "signed_out");
  // Gives the cancelled sign-in time to post its own result, which belongs to an older generation
  // and must change nothing.
  Settle();
  EXPECT_EQ(Account().ErrorCode, "SIGN_IN_CANCELLED");  // the sign-in's own end was dropped

  // A sign-out while a sign-in waits for the browser overtakes it.
  app->SignIn(false);
  ASSERT_TRUE(RunUntil([&] { return opened == 2; }));
  app->SignOut();
  ASSERT_TRUE(RunUntil([&] { return Account().SignOut.Attempted; }));
  // The overtaken sign-in may still report here; the phase must remain the sign-out's.
  Settle();
  EXPECT_EQ(Account().Phase, "signed_out");
}

TEST_F(AccountShell, SharingChosenAtSignInIsRecorded) {
  // Atomic because the handler counts on the server's thread while the test reads.
  std::atomic<int> puts{0};
  // A PUT records the consent and is answered as decided; another method reports that no decision
  // exists yet. Counting the PUTs alone separates saving from looking up.
  issuer.Set("consent", [&](const httplib::Request& req, httplib::Response& res) {
    bool put = req.method == "PUT";
    if (put) ++puts;
    support::Json data = {{"accepted", put}, {"decided", put}, {"version", put ? "usage-v1" : ""}};
    res.set_content(support::Json{{"data", data}}.dump(), "application/json");
  });
  Make();
  ASSERT_TRUE(SignIn(true));
  ASSERT_TRUE(RunUntil([&] { return Account().UsageSharing == "shared"; }));
  // The choice made at sign-in is sent once, without a call to SetUsageSharing.
  EXPECT_EQ(puts, 1);
  EXPECT_FALSE(Account().UsageSaving);
  // A second change while one is saving is refused.
  app->SetUsageSharing(false);
  // Comes before the loop has run again, so the first change is still saving and this one must be
  // refused.
  app->SetUsageSharing(true);
  ASSERT_TRUE(RunUntil([&] { return !Account().UsageSaving; }));
  // One PUT from the sign-in and one from the first change; a third would mean the refused change
  // was sent.
  EXPECT_EQ(puts, 2);
}

TEST_F(AccountShell, AWaitlistFailureWithoutStatusShowsError) {
  Make();
  app->JoinHostedSyncWaitlist();
  // The phase goes from empty to "joining" to its end, so both earlier values must be ruled out
  // before comparing.
  ASSERT_TRUE(RunUntil([&] { return !Account().Waitlist.Phase.empty() && Account().Waitlist.Phase != "joining"; }));
  EXPECT_EQ(Account().Waitlist.Phase, "error");
  EXPECT_FALSE(Account().ErrorCode.empty());
  EXPECT_EQ(Account().Waitlist.Code, Account().ErrorCode);
}

TEST_F(AccountShell, OfflineReadsNoStoredToken) {
  Make();
  ASSERT_TRUE(SignIn());
  const int before = token_calls;
  // Offline is set after a sign-in has stored a token, so there is one that could have been read.
  Make([](AppOptions& o, AppParts&) { o.Offline = true; });
  app->StartServices();
  // Six periods of the 5 s maintenance tick, enough for a schedule to show itself if one had been
  // started.
  clock.Advance(30s);
  Settle();
  EXPECT_EQ(token_calls, before);
  // Empty means the store was not looked at, unlike "absent", which says that a look found nothing
  // usable.
  EXPECT_EQ(Account().Credential, "");
  EXPECT_EQ(Account().Phase, "signed_out");
}

TEST(AccountMaintenance, RetryableErrors) {
  // The store's rows split by detail: a failed read or write may pass, the others will not. The
  // wrapped row needs the account error found inside its wrapper, and the last row has no account
  // error at all.
  struct Case {
    support::Err err;
    bool want;
  } cases[] = {
      {accounterror::NewError("SIGN_IN_IN_PROGRESS"), true},
      {accounterror::NewError("SECURE_STORE", "read"), true},
      {accounterror::NewError("SECURE_STORE", "write"), true},
      {accounterror::NewError("SECURE_STORE", "delete"), false},
      {accounterror::NewError("SECURE_STORE", "unsupported"), false},
      {accounterror::NewError("TOKEN", "transport"), true},
      {accounterror::NewError("TOKEN", "request"), true},
      {accounterror::NewError("TOKEN", "server_error"), true},
      {accounterror::NewError("TOKEN", "temporarily_unavailable"), true},
      {accounterror::NewError("TOKEN", "http_429"), true},
      {accounterror::NewError("TOKEN", "http_408"), true},
      {accounterror::NewError("TOKEN", "http_503"), true},
      {accounterror::NewError("TOKEN", "http_404"), false},
      {accounterror::NewError("TOKEN", "invalid_grant"), false},
      {accounterror::NewError("SECURE_STORE", "not_found"), false},
      {support::Wrap("outer", accounterror::NewError("TOKEN", "http_500")), true},
      {support::NewError("no account error"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(App::AccountRetryable(c.err), c.want) << support::MessageOf(c.err);
}

TEST_F(AccountShell, RenewalLeadAndBackOffSteps) {
  // The lead is a tenth of the validity, capped at 60 s: 30 s loses 3 and gives 27, 70 loses 7 and
  // gives 63, and 3600 loses 60 instead of 360.
  struct Case {
    std::int64_t expires_in;
    support::Duration after;
  } cases[] = {{30, 27s}, {70, 63s}, {300, 270s}, {3600, 3540s}};
  for (const Case& c : cases) {
    expires_in = c.expires_in;
    Make();
    ASSERT_TRUE(SignIn());
    EXPECT_EQ(app->Maintenance().next, clock.WallNow() + c.after) << c.expires_in;
  }
  // Failures in a row: 5, 10, 20, 40, 80, 160, then 300 s steps, waiting at least half.
  Make();
  ASSERT_TRUE(SignIn());
  // The new app has a stored token but no session, so its first token request is a restore that
  // can fail.
  Make();
  token_override = [](httplib::Response& res) {
    res.status = 502;
    return true;
  };
  app->StartServices();
  // After 160 s the doubling would give 320 s, so the cap sets in; the second 300 s shows that it
  // holds.
  const support::Duration steps[] = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s};
  for (support::Duration step : steps) {
    const int before = token_calls;
    // The call count is needed as well as the delay: at the second 300 s step the delay already
    // matches before the new request is made.
    ASSERT_TRUE(RunUntil([&] { return token_calls > before && Account().Credential == "stored" &&
                                      app->Maintenance().retry == step; }));
    EXPECT_EQ(app->Maintenance().next, clock.WallNow() + step / 2);
    // With zero jitter, half the step is the exact wait, so this brings the clock to the due time
    // without passing it.
    clock.Advance(step / 2);
    app->MaintainAccount(clock.WallNow());
  }
}

TEST_F(AccountShell, PictureDownloadRules) {
  std::string body;
  std::string type = "image/png";
  std::string location;
  issuer.Set("picture", [&](const httplib::Request&, httplib::Response& res) {
    if (!location.empty()) {
      res.set_redirect(location, 302);
      return;
    }
    res.set_content(body, type);
  });
  platform::HttpClientOptions general = http->Options();
  const std::string address = issuer.Base() + "/picture.png";
  auto get = [&] { return DownloadPicture(support::Context::Background(), general, address); };
  // Exactly 2 MiB, 2 x 1024 x 1024 bytes, is still accepted; the single byte added below goes over
  // the limit.
  body = std::string(2097152, 'p');
  ASSERT_TRUE(get());
  EXPECT_EQ(get()->size(), 2097152u);
  body.push_back('p');
  EXPECT_FALSE(get());
  // Back to a small body, so that the type is the reason for the refusal.
  body = "png";
  type = "text/html";
  EXPECT_FALSE(get());
  type = "image/png";
  EXPECT_FALSE(DownloadPicture(support::Context::Background(), general, "http://127.0.0.1:9/p.png"));
  // A redirect that leaves https is not followed.
  location = "http://127.0.0.1:9/p.png";
  EXPECT_FALSE(get());
  location = issuer.Base() + "/elsewhere";
  EXPECT_FALSE(get());  // followed, answered 404

  // In the shell: the picture lands once downloaded, keyed by its address.
  location.clear();
  // The picture's address reaches the shell as a claim of the ID token, as a real provider would
  // send it.
  id_claims = R"({"name":"Ana","picture":")" + address + R"("})";
  Make();
  ASSERT_TRUE(SignIn());
  // The address is there as soon as the sign-in is; the bytes come from a separate download, hence
  // the wait below.
  EXPECT_EQ(Account().Picture, address);
  ASSERT_TRUE(RunUntil([&] { return Account().PictureData == "png"; }));
}

TEST(AccountBrowser, SignInPagesGoToTheOpenerAfterTheCheck) {
  platform::testing::TempDir tmp;
  const std::string out = tmp.Path() + "/opened";
  const std::string opener = tmp.Path() + "/opener";
  {
    std::ofstream script(opener);
    // The script writes to a temporary name and renames it, so the awaited file appears with its
    // whole content and cannot be read half written.
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out << ".tmp' && mv '" << out << ".tmp' '" << out << "'\n";
  }
  // Gives the script its execute permission, which a newly written file does not have.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  auto browser = SystemBrowser(opener);
  // A non-null result is an error. Another scheme and an address with a user part are both
  // refused.
  EXPECT_NE(browser("file:///etc/passwd"), nullptr);
  EXPECT_NE(browser("https://user@id.tovami.example/"), nullptr);
  ASSERT_EQ(browser("https://id.tovami.example/authorize?x=1"), nullptr);
  // The opener is a process of its own and may still be running when the call returns, so the file
  // is polled for.
  testsupport::Eventually([&] { return std::filesystem::exists(out); }, testsupport::kWaitBound, 10ms);
  // The address must arrive whole, query included, as a single argument.
  EXPECT_EQ(ReadFile(out), "https://id.tovami.example/authorize?x=1");
}

}  // namespace
}  // namespace tovami::bootstrap
