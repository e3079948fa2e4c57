/*
 * Runs the account service end to end over HTTP against a local issuer and a sealed credential
 * store in a temporary folder. The fixture's browser starts a thread that follows the authorize
 * redirect back to the service's loopback listener, while the server's handlers check PKCE and
 * rotate refresh tokens. Successful grants are numbered, so the token found in the store tells how
 * many have been answered. Tests provoke failures by replacing single issuer routes, and stage
 * races with the store's put hook and a hand-driven clock. The waitlist mapping table alone needs
 * none of this and calls its function directly.
 */
#include "desktop/internal/account/service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/support/base64.h"
#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/internal/account/test_issuer.h"
#include "platform/stored_files.h"
#include "platform/testing/file_run.h"
#include "testsupport/wait.h"

namespace tovami::account {
namespace {

using testing::Challenge;
using testing::Issuer;
using tovami::testsupport::Eventually;

// The refresh token in the sealed credential store, through the keystore.
class KeystoreTokens : public RefreshTokenStore {
 public:
  explicit KeystoreTokens(keystore::Store s) : s_(std::move(s)) {}
  support::Result<std::string> Get() override { return s_.Get(); }
  support::Err Put(const std::string& token) override {
    // Runs before the write, when the issuer has already granted the token but the store does not
    // hold it yet. That is the window in which a cancel or a sign-out has the most to undo.
    if (on_put) on_put();
    return s_.Put(token);
  }
  support::Err Delete() override { return s_.Delete(); }
  // Called on every Put, on the thread that stores the token. A hook that may act only once has to
  // keep its own flag.
  std::function<void()> on_put;

 private:
  keystore::Store s_;
};

// The server side of a sign-in: authorize redirects to the loopback, token checks PKCE, refresh
// tokens rotate.
struct Server {
  Issuer issuer;
  testing::Signer signer;
  // The handlers run on the HTTP server's threads, and the token handler reads what the authorize
  // handler left behind.
  std::mutex mu;
  std::string challenge, redirect, current_refresh;
  int issued = 0;
  // Atomic because the revoke handler counts without taking mu and the test thread reads it
  // directly.
  std::atomic<int> revoked{0};
  std::string redirect_extra;  // replaces code= in the authorize redirect when set

  Server() {
    issuer.Set("authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      challenge = req.get_param_value("code_challenge");
      redirect = req.get_param_value("redirect_uri");
      // The state is appended in both cases, so an altered redirect still belongs to the running
      // sign-in: "error=access_denied" becomes "?error=access_denied&state=...".
      std::string q = redirect_extra.empty() ? "code=the-code" : redirect_extra;
      res.set_redirect(redirect + "?" + q + "&state=" + req.get_param_value("state"), 302);
    });
    issuer.Set("token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      std::string grant = req.get_param_value("grant_type");
      // A code grant must match the code, the PKCE verifier and the redirect address of the latest
      // authorize request. Any other grant passes only as a refresh with the newest token: once
      // refresh-2 is issued, refresh-1 gets invalid_grant.
      bool ok = grant == "authorization_code"
                    ? req.get_param_value("code") == "the-code" && Challenge(req.get_param_value("code_verifier")) == challenge &&
                          req.get_param_value("redirect_uri") == redirect
                    : grant == "refresh_token" && req.get_param_value("refresh_token") == current_refresh;
      if (!ok) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      // Incremented before use, so the sign-in gets refresh-1 and the first refresh gets
      // refresh-2.
      current_refresh = "refresh-" + std::to_string(++issued);
      // Only the first grant's ID token carries a name; later ones have empty claims, as a refresh
      // answer may.
      support::Json body = {{"access_token", signer.Sign(R"({"sub":"user-1","ent":["tovami.sync.hosted"]})")},
                            {"id_token", signer.Sign(issued == 1 ? R"({"name":"Ana"})" : R"({})")},
                            {"refresh_token", current_refresh},
                            {"expires_in", 600}};
      res.set_content(body.dump(), "application/json");
    });
    issuer.Set("revoke", [this](const httplib::Request&, httplib::Response& res) {
      ++revoked;
      res.status = 200;
    });
  }
};

// The server is declared first and so destroyed last, after the stores and the thread list.
struct Fixture {
  Server server;
  platform::testing::TempDir dir;
  std::shared_ptr<platform::CredentialStore> creds = platform::NewSealedCredentialStore(
      platform::JoinPath(dir.Path(), "credentials"),
      platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "protection/user.key")));
  std::shared_ptr<KeystoreTokens> tokens =
      std::make_shared<KeystoreTokens>(keystore::Store("fingerprint", "", "Tovami", creds));
  // Guards browsers, which grows on whichever thread runs the sign-in.
  std::mutex mu;
  std::vector<std::thread> browsers;
  // Counted even when the redirect is not followed, so a test can wait until a sign-in has reached
  // the browser step.
  std::atomic<int> opened{0};
  // False leaves the sign-in without an answer until it times out or is cancelled.
  bool follow = true;

  ~Fixture() {
    // Joined here, before any member goes away: the threads use the server, and destroying a
    // joinable std::thread terminates the program.
    for (auto& t : browsers) t.join();
  }

  // A browser that follows the authorize redirect to the loopback listener.
  BrowserFunc Browser() {
    return [this](const std::string& url) -> support::Err {
      ++opened;
      if (!follow) return nullptr;
      std::lock_guard<std::mutex> lock(mu);
      // The request runs on its own thread so that the callback returns at once and the sign-in
      // can go on to wait for its redirect.
      browsers.emplace_back([this, url] {
        std::string base = server.issuer.Base();
        httplib::Client c(base);
        // The client takes the origin and the path separately, so the issuer's base is cut off the
        // front of the URL.
        auto r = c.Get(url.substr(base.size()));
        if (!r || r->status != 302) return;
        std::string loc = r->get_header_value("Location");
        httplib::Client back(loc.substr(0, loc.find('/', 7)));
        (void)back.Get(loc.substr(loc.find('/', 7)));
      });
      return nullptr;
    };
  }

  // Each call builds a new service over the same token store and issuer, which is how the tests
  // imitate a restart. A null clock means the real one.
  std::unique_ptr<Service> NewService(support::Clock* clock = nullptr) {
    Config cfg;
    cfg.Issuer = server.issuer.Base();
    cfg.Resource = "https://api.tovami.example";
    auto s = Service::New(tokens, Browser(), clock, [] { return std::string("<p>signed in</p>"); }, cfg);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
};

const support::Context& Bg() {
  static const support::Context ctx = support::Context::Background();
  return ctx;
}

TEST(AccountService, SignInRefreshRestartAndSignOut) {
  Fixture f;
  auto svc = f.NewService();
  // An empty store is an answer of false, not an error.
  EXPECT_FALSE(*svc->Stored());
  auto s = svc->SignIn(Bg());
  ASSERT_TRUE(s) << support::MessageOf(s.error());
  EXPECT_EQ(s->Subject, "user-1");
  EXPECT_EQ(s->Profile.Name, "Ana");
  EXPECT_TRUE(s->HasHostedSync());
  EXPECT_EQ(*f.tokens->Get(), "refresh-1");
  // The token is never in clear on disk.
  for (const char* sub : {"credentials", "protection"}) {
    std::string folder = platform::JoinPath(f.dir.Path(), sub);
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      // Reads at most 1 MiB of each file, and a failed read fails the test instead of passing as
      // "token not found".
      auto raw = platform::ReadCapped(e.path().string(), 1 << 20);
      ASSERT_TRUE(raw);
      EXPECT_EQ(raw->find("refresh-1"), std::string::npos);
    }
  }

  // A restart: a new service over the same store knows only that a sign-in is stored.
  svc.reset();
  auto again = f.NewService();
  EXPECT_TRUE(*again->Stored());
  // The session lives in memory only, so the new service has none until it refreshes.
  EXPECT_FALSE(again->CurrentSession().second);
  auto r = again->Refresh(Bg());
  ASSERT_TRUE(r) << support::MessageOf(r.error());
  // The issuer rotated the token, and the service must have replaced the stored one, because
  // refresh-1 is no longer accepted.
  EXPECT_EQ(*f.tokens->Get(), "refresh-2");
  EXPECT_TRUE(again->CurrentSession().second);

  auto [out, err] = again->SignOut(Bg());
  EXPECT_EQ(err, nullptr) << support::MessageOf(err);
  EXPECT_TRUE(out.RevokeAttempted && out.Revoked && out.RefreshTokenDeleted);
  EXPECT_EQ(f.server.revoked, 1);
  EXPECT_FALSE(again->CurrentSession().second);
  EXPECT_FALSE(*again->Stored());
  auto none = again->Refresh(Bg());
  ASSERT_FALSE(none);
  EXPECT_TRUE(accounterror::Matches(none.error(), "REFRESH", "not_found"));
  // Nothing stored: nothing revoked, no error.
  auto [empty, empty_err] = again->SignOut(Bg());
  EXPECT_EQ(empty_err, nullptr);
  EXPECT_FALSE(empty.RevokeAttempted);
}

// The restarted program of the next test: fresh objects over the stores of the folder it is
// given, as a new start makes them. Does nothing when run alone.
TEST(AccountService, DISABLED_RestartedProcess) {
  const char* folder = std::getenv("TOVAMI_TEST_FOLDER");
  const char* issuer = std::getenv("TOVAMI_TEST_ISSUER");
  if (folder == nullptr || issuer == nullptr) GTEST_SKIP();
  // The folder names and keystore arguments repeat those of Fixture, since both processes must
  // reach the same stored entry.
  std::shared_ptr<platform::CredentialStore> creds = platform::NewSealedCredentialStore(
      platform::JoinPath(folder, "credentials"), platform::NewUserKeyProtection(platform::JoinPath(folder, "protection/user.key")));
  auto tokens = std::make_shared<KeystoreTokens>(keystore::Store("fingerprint", "", "Tovami", creds));
  Config cfg;
  cfg.Issuer = issuer;
  cfg.Resource = "https://api.tovami.example";
  // The browser does nothing because a refresh needs none.
  auto restarted = Service::New(tokens, [](const std::string&) -> support::Err { return nullptr; }, nullptr,
                                [] { return std::string(); }, cfg);
  ASSERT_TRUE(restarted);
  auto stored = (*restarted)->Stored();
  ASSERT_TRUE(stored && *stored);
  EXPECT_FALSE((*restarted)->CurrentSession().second);
  auto r = (*restarted)->Refresh(Bg());
  ASSERT_TRUE(r) << support::MessageOf(r.error());
  EXPECT_EQ(r->Subject, "user-1");
  EXPECT_TRUE((*restarted)->CurrentSession().second);
}

// A restart is another process over the same stores: it finds the stored sign-in, refreshes
// it and the first process sees the rotated token.
TEST(AccountService, ARestartedProcessRefreshesTheStoredSignIn) {
  Fixture f;
  auto svc = f.NewService();
  ASSERT_TRUE(svc->SignIn(Bg()));
  svc.reset();
  // The child talks to the issuer that runs in this process, so the fixture has to stay alive
  // until the child has been waited for.
  const pid_t child = platform::testing::StartSelf("AccountService.DISABLED_RestartedProcess",
                                {"TOVAMI_TEST_FOLDER=" + f.dir.Path(), "TOVAMI_TEST_ISSUER=" + f.server.issuer.Base()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, which tells a crash from a failed assertion.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A skipped test also exits with 0, so only the rotated token proves that the child found the
  // folder and refreshed.
  EXPECT_EQ(*f.tokens->Get(), "refresh-2");
  auto here = f.NewService();
  auto r = here->Refresh(Bg());
  ASSERT_TRUE(r) << support::MessageOf(r.error());
  // By now the issuer accepts only refresh-2, so this succeeds only if the service reads the token
  // the child stored.
  EXPECT_EQ(*f.tokens->Get(), "refresh-3");
}

TEST(AccountService, RefreshFailuresKeepOrDropTheSignIn) {
  Fixture f;
  auto svc = f.NewService();
  ASSERT_TRUE(svc->SignIn(Bg()));
  // A server failure keeps token and session.
  f.server.issuer.Set("token", Issuer::Raw("<html>bad gateway</html>", 502));
  auto bad = svc->Refresh(Bg());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(accounterror::Matches(bad.error(), "REFRESH", "document"));
  EXPECT_TRUE(svc->CurrentSession().second);
  // An answer without a refresh token stores the old one again.
  f.server.issuer.Set("token", Issuer::Json({{"access_token", f.server.signer.Sign(R"({"sub":"user-1"})")}}));
  auto kept = svc->Refresh(Bg());
  ASSERT_TRUE(kept) << support::MessageOf(kept.error());
  EXPECT_EQ(kept->Profile.Name, "Ana");
  EXPECT_EQ(*f.tokens->Get(), "refresh-1");
  // The issuer's explicit refusal is the one failure here that ends the sign-in: session and
  // stored token both go, unlike after the 502 above.
  f.server.issuer.Set("token", Issuer::Json({{"error", "invalid_grant"}}, 400));
  auto refused = svc->Refresh(Bg());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(accounterror::Matches(refused.error(), "REFRESH", "invalid_grant"));
  EXPECT_FALSE(svc->CurrentSession().second);
  EXPECT_FALSE(*svc->Stored());
}

TEST(AccountService, RedirectOutcomes) {
  struct Case {
    const char* extra;
    const char* code;
    const char* detail;
  };
  // The first redirect carries an error from the issuer; the second has a valid state but neither
  // code nor error, and is reported as a missing code.
  const Case cases[] = {{"error=access_denied", "AUTHORIZATION", "access_denied"}, {"x=1", "TOKEN", "missing_code"}};
  for (const Case& c : cases) {
    // A fresh fixture for each case keeps one case's store and server state out of the next.
    Fixture f;
    f.server.redirect_extra = c.extra;
    auto svc = f.NewService();
    auto s = svc->SignIn(Bg());
    ASSERT_FALSE(s);
    EXPECT_TRUE(accounterror::Matches(s.error(), c.code, c.detail)) << support::MessageOf(s.error());
    EXPECT_FALSE(*svc->Stored());
  }
}

TEST(AccountService, TimeoutAndCancel) {
  Fixture f;
  f.follow = false;
  // Time moves only through Advance, so the timeout is reached without waiting. Declared before
  // the service, which keeps a plain pointer to it.
  support::FakeClock clock;
  auto svc = f.NewService(&clock);
  // A placeholder failure; the thread overwrites it, and it is read only after the join.
  support::Result<Session> result = support::Fail(nullptr);
  std::thread t([&] { result = svc->SignIn(Bg()); });
  // Once the browser was opened the sign-in is surely running, so the refresh below meets a busy
  // service.
  if (!Eventually([&] { return f.opened != 0; })) {
    clock.Advance(std::chrono::seconds(300));  // ends the sign-in, so the test fails rather than hangs
    t.join();
    FAIL() << "the browser was never opened";
  }
  // A second operation is refused at once without opening the browser.
  EXPECT_TRUE(accounterror::Matches(svc->Refresh(Bg()).error(), "SIGN_IN_IN_PROGRESS"));
  // Moves the clock to the sign-in's time limit of 300 seconds.
  clock.Advance(std::chrono::seconds(300));
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), accounterror::ErrSignInTimeout());

  std::thread t2([&] { result = svc->SignIn(Bg()); });
  // The first sign-in counted one, so two means the second has started. This also shows that the
  // timed-out one freed the service, and it gives Cancel a running operation to stop.
  EXPECT_TRUE(Eventually([&] { return f.opened == 2; }));
  svc->Cancel();
  t2.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), accounterror::ErrSignInCancelled());
  EXPECT_FALSE(*svc->Stored());
}

TEST(AccountService, StopsWhileTheTokenIsWritten) {
  // Cancel during the write: the token is deleted and revoked.
  {
    Fixture f;
    auto svc = f.NewService();
    // Cancel is called on the sign-in's own thread, inside its Put, so it must not wait for the
    // operation to end.
    f.tokens->on_put = [&] { svc->Cancel(); };
    auto s = svc->SignIn(Bg());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), accounterror::ErrSignInCancelled());
    EXPECT_FALSE(*svc->Stored());
    // The issuer had already granted the token, so deleting it locally is not enough.
    EXPECT_EQ(f.server.revoked, 1);
    EXPECT_FALSE(svc->CurrentSession().second);
  }
  // Sign-out during the write: the sign-in gives way and the sign-out revokes and deletes.
  {
    Fixture f;
    auto svc = f.NewService();
    std::thread out;
    std::pair<SignOutResult, support::Err> signed_out;
    bool once = false;
    f.tokens->on_put = [&] {
      // Guards against a second Put, which would assign to a thread that is still joinable and
      // terminate the program.
      if (once) return;
      once = true;
      // SignOut waits for the running operation, and that operation is waiting in this hook.
      // Called directly here it would deadlock, hence the separate thread.
      out = std::thread([&] { signed_out = svc->SignOut(Bg()); });
      // Holds the write back until the sign-out has registered, so the two are certain to overlap.
      EXPECT_TRUE(Eventually([&] { return svc->SessionUnlessBlocked().blocked; }, testsupport::kWaitBound, std::chrono::milliseconds(1)));
    };
    auto s = svc->SignIn(Bg());
    // signed_out is written by that thread and may be read only after the join.
    out.join();
    ASSERT_FALSE(s);
    // The sign-in reports the same error whether a cancel or a sign-out stopped it.
    EXPECT_EQ(s.error(), accounterror::ErrSignInCancelled());
    EXPECT_TRUE(signed_out.first.RevokeAttempted);
    EXPECT_TRUE(signed_out.first.Revoked);
    EXPECT_FALSE(*svc->Stored());
    EXPECT_FALSE(svc->CurrentSession().second);
  }
}

TEST(AccountService, MissingCollaboratorsAndDisabled) {
  Config disabled;
  disabled.Disabled = true;
  // Missing collaborators are reported even when the configuration is disabled.
  auto no_browser = Service::New(std::make_shared<KeystoreTokens>(keystore::Store()), nullptr, nullptr, nullptr, disabled);
  ASSERT_FALSE(no_browser);
  EXPECT_TRUE(accounterror::Matches(no_browser.error(), "BROWSER", "missing"));
  EXPECT_TRUE(accounterror::Matches(Service::New(nullptr, [](const std::string&) { return support::Err(); }, nullptr, nullptr, disabled).error(),
                      "SECURE_STORE", "missing"));
  // With both collaborators present a disabled service can be created, even without a page; its
  // operations then fail one by one.
  auto off = Service::New(std::make_shared<KeystoreTokens>(keystore::Store()), [](const std::string&) { return support::Err(); },
                          nullptr, nullptr, disabled);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)->SignIn(Bg()).error(), accounterror::ErrSecureStoreUnsupported());
  EXPECT_EQ((*off)->SignOut(Bg()).second, accounterror::ErrSecureStoreUnsupported());
  EXPECT_EQ((*off)->Stored().error(), accounterror::ErrSecureStoreUnsupported());
}

TEST(AccountService, SignOutWithoutRevocationEndpointStillDeletes) {
  Fixture f;
  auto svc = f.NewService();
  ASSERT_TRUE(svc->SignIn(Bg()));
  support::Json doc = f.server.issuer.Document();
  doc.erase("revocation_endpoint");
  // Replaced after the sign-in, which still needed the complete document.
  f.server.issuer.Set("discovery", Issuer::Json(doc));
  auto [out, err] = svc->SignOut(Bg());
  EXPECT_TRUE(out.RevokeAttempted);
  EXPECT_FALSE(out.Revoked);
  EXPECT_TRUE(out.RefreshTokenDeleted);
  // The error comes together with a filled result: a revocation that cannot be done does not keep
  // the local token or session alive.
  EXPECT_TRUE(accounterror::Matches(err, "REVOKE", "missing_revocation_endpoint"));
  EXPECT_FALSE(*svc->Stored());
  EXPECT_FALSE(svc->CurrentSession().second);
}

TEST(AccountConsent, ReadRecordAndTheirChecks) {
  Fixture f;
  auto svc = f.NewService();
  EXPECT_EQ(svc->ReadUsageConsent(Bg()).error(), accounterror::ErrNotSignedIn());
  ASSERT_TRUE(svc->SignIn(Bg()));
  // An account that has not decided yet is a valid answer to a read.
  f.server.issuer.Set("consent", Issuer::Json({{"data", {{"accepted", false}, {"decided", false}, {"version", ""}}}}));
  auto read = svc->ReadUsageConsent(Bg());
  ASSERT_TRUE(read) << support::MessageOf(read.error());
  EXPECT_FALSE(read->second.Decided);
  EXPECT_EQ(f.server.issuer.Last("consent").get_param_value("productSlug"), "tovami");
  // rfind with position 0 looks only at the start of the string, so this is a prefix test.
  EXPECT_EQ(f.server.issuer.Last("consent").get_header_value("Authorization").rfind("Bearer ", 0), 0u);

  struct Case {
    support::Json answer;
    bool record;
    const char* detail;
  };
  // The answer to a recording must confirm it: same choice, decided, and version usage-v1. The
  // second row differs only in the version; the third echoes the false that was sent but is
  // undecided; the last has a string where a boolean belongs.
  const Case cases[] = {
      {{{"data", {{"accepted", true}, {"decided", true}, {"version", "usage-v1"}}}}, true, ""},
      {{{"data", {{"accepted", true}, {"decided", true}, {"version", "usage-v2"}}}}, true, "mismatch"},
      {{{"data", {{"accepted", false}, {"decided", false}, {"version", "usage-v1"}}}}, false, "mismatch"},
      {{{"data", {{"accepted", "yes"}}}}, true, "invalid_json"},
  };
  for (const Case& c : cases) {
    f.server.issuer.Set("consent", Issuer::Json(c.answer));
    auto got = svc->RecordUsageConsent(Bg(), c.record);
    // An empty detail marks the row that must succeed.
    if (std::string(c.detail).empty()) {
      ASSERT_TRUE(got) << support::MessageOf(got.error());
      EXPECT_TRUE(got->UsageConsent);
      // The session held by the service has to change too, not just the returned copy.
      EXPECT_TRUE(svc->CurrentSession().first.UsageConsent);
      // Compared as parsed JSON, so the order of the keys does not matter.
      EXPECT_EQ(support::ParseJson(f.server.issuer.Last("consent").body).value(),
                (support::Json{{"productSlug", "tovami"}, {"accepted", true}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(accounterror::Matches(got.error(), "USAGE_CONSENT", c.detail)) << support::MessageOf(got.error());
    }
  }
  f.server.issuer.Set("consent", Issuer::Raw("", 503));
  EXPECT_TRUE(accounterror::Matches(svc->ReadUsageConsent(Bg()).error(), "USAGE_CONSENT", "http_503"));
}

TEST(AccountWaitlist, MappingTable) {
  struct Case {
    int status;
    const char* body;
    bool entitled;
    const char* want;
    const char* code;
    const char* entry;
  };
  // A 201 joins only when pending; "active" becomes an error and its id e1 is dropped. A 409
  // without a body falls back on the session's entitlement, but a body wins over it:
  // already_pending gives joined_pending although entitled is true, and "entitled":true counts
  // although the session says false. Paused means closed even on a 201, and an answer without any
  // code is named after its status, as in http_200.
  const Case cases[] = {
      {201, R"({"id":"e1","status":"pending"})", false, "joined_pending", "", "e1"},
      {201, R"({"id":"e1","status":"active"})", false, "error", "active", ""},
      {409, "", true, "already_entitled", "", ""},
      {409, "", false, "joined_pending", "", ""},
      {409, R"({"code":"already_pending"})", true, "joined_pending", "already_pending", ""},
      {409, R"({"entitled":true})", false, "already_entitled", "", ""},
      {409, R"({"code":"other"})", false, "error", "other", ""},
      {403, R"({"code":"waitlist_closed"})", false, "closed", "waitlist_closed", ""},
      {201, R"({"status":"Paused"})", false, "closed", "Paused", ""},
      {200, "{}", false, "error", "http_200", ""},
      {500, "<html>", false, "error", "invalid_json", ""},
  };
  for (const Case& c : cases) {
    WaitlistResult r = MapWaitlist(c.status, c.body, c.entitled);
    EXPECT_EQ(r.Status, c.want) << c.status << " " << c.body;
    EXPECT_EQ(r.Code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(r.EntryID, c.entry);
    EXPECT_EQ(r.HTTPStatus, c.status);
  }
}

TEST(AccountWaitlist, CatalogueAndJoin) {
  Fixture f;
  auto svc = f.NewService();
  ASSERT_TRUE(svc->SignIn(Bg()));
  // The wanted list comes second, so the join has to pick it by key and not by position; w2 in the
  // path below proves it.
  f.server.issuer.Set("catalog", Issuer::Json({{"waitlists", {{{"id", "w1"}, {"key", "other"}, {"status", "open"}},
                                                               {{"id", "w2"}, {"key", "hosted-sync"}, {"status", "open"}}}}}));
  f.server.issuer.Set("join", Issuer::Json({{"id", "entry-9"}, {"status", "pending"}}, 201));
  auto [joined, err] = svc->JoinHostedSyncWaitlist(Bg());
  EXPECT_EQ(err, nullptr) << support::MessageOf(err);
  EXPECT_EQ(joined.Status, "joined_pending");
  EXPECT_EQ(joined.EntryID, "entry-9");
  EXPECT_EQ(f.server.issuer.Last("join").path, "/api/v1/me/waitlists/w2/entries");
  EXPECT_EQ(f.server.issuer.Last("join").body, R"({"answers":{}})");
  // The catalogue is fetched without the user's access token.
  EXPECT_FALSE(f.server.issuer.Last("catalog").has_header("Authorization"));

  // The join route would still answer 201, so "closed" can come only from the catalogue's status.
  // A closed list is a result, not an error.
  f.server.issuer.Set("catalog", Issuer::Json({{"waitlists", {{{"id", "w2"}, {"key", "hosted-sync"}, {"status", "Paused"}}}}}));
  auto [closed, closed_err] = svc->JoinHostedSyncWaitlist(Bg());
  EXPECT_EQ(closed_err, nullptr);
  EXPECT_EQ(closed.Status, "closed");
  EXPECT_EQ(closed.Code, "Paused");
  f.server.issuer.Set("catalog", Issuer::Json({{"waitlists", support::Json::array()}}));
  auto [missing, missing_err] = svc->JoinHostedSyncWaitlist(Bg());
  EXPECT_EQ(missing.Status, "error");
  EXPECT_TRUE(accounterror::Matches(missing_err, "WAITLIST", "waitlist_missing"));
  // A 403 with a code other than waitlist_closed is a refusal, reported both in the result and as
  // an error carrying the issuer's code.
  f.server.issuer.Set("join", Issuer::Json({{"code", "banned"}}, 403));
  f.server.issuer.Set("catalog", Issuer::Json({{"waitlists", {{{"id", "w2"}, {"key", "hosted-sync"}, {"status", "open"}}}}}));
  auto [refused, refused_err] = svc->JoinHostedSyncWaitlist(Bg());
  EXPECT_EQ(refused.Status, "error");
  EXPECT_TRUE(accounterror::Matches(refused_err, "WAITLIST", "banned"));
}

}  // namespace
}  // namespace tovami::account
