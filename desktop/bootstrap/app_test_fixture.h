// For the shell's account tests: an https account server on 127.0.0.1 that signs RS256 tokens
// and runs the PKCE flow, a browser that follows its redirect, the sealed credential store and
// the shell object on an injected clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/bootstrap/app.h"
#include "desktop/bootstrap/fake_framework.h"
#include "desktop/infrastructure/keystore/keystore.h"
#include "desktop/infrastructure/settings/store.h"
#include "desktop/internal/account/test_issuer.h"
#include "platform/credential_store.h"
#include "platform/key_protection.h"
#include "platform/stored_files.h"
#include "testsupport/wait.h"

namespace tovami::bootstrap::testing {

using namespace std::chrono_literals;
using account::testing::Issuer;

// Lets the account service keep its refresh token in a keystore::Store by forwarding each call and
// returning the store's result unchanged.
class KeystoreTokens : public account::RefreshTokenStore {
 public:
  explicit KeystoreTokens(keystore::Store s) : s_(std::move(s)) {}
  support::Result<std::string> Get() override { return s_.Get(); }
  support::Err Put(const std::string& token) override { return s_.Put(token); }
  support::Err Delete() override { return s_.Delete(); }

 private:
  keystore::Store s_;
};

// Collects diagnostics as plain text lines for tests to compare. Recording and reading take the
// same mutex, so events may come from any thread, and All returns a copy that can be searched
// without the lock.
struct Events : ShellDiagnostics {
  std::mutex mu;
  std::vector<std::string> lines;  // "event code-or-outcome"
  void Record(const std::string& event, const support::Err& err) override {
    std::lock_guard lock(mu);
    lines.push_back(event + " " + support::MessageOf(err));
  }
  // The "outcome=" prefix tells an outcome apart from the error message that Record puts in the
  // same place.
  void RecordOutcome(const std::string& event, const std::string& outcome) override {
    std::lock_guard lock(mu);
    lines.push_back(event + " outcome=" + outcome);
  }
  // A failure "http" with status 503 is kept as "cloud_models_failed http 503".
  void RecordCloudModels(const std::string& failure, int httpStatus) override {
    std::lock_guard lock(mu);
    lines.push_back("cloud_models_failed " + failure + " " + std::to_string(httpStatus));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
};

using account::testing::Challenge;

// One server, clock and data folder serve all the Apps that a test makes in turn. The order of the
// members matters: issuer reads the certificate files of ca, and data and creds take their paths
// from dir.
struct AppFixture : ::testing::Test {
  platform::testing::TestCA ca;
  Issuer issuer{ca.CertFile(), ca.KeyFile()};
  account::testing::Signer signer;
  // Held by the server's handlers while they use the challenge, the redirect and the refresh
  // token, and by OpenURL while it adds to pages. A test that touches these while requests may be
  // running must hold it too.
  std::mutex mu;
  std::string challenge, redirect, current_refresh;
  int issued = 0;
  std::int64_t expires_in = 3600;
  std::string id_claims = R"({"name":"Ana","email":"ana@tovami.example"})";
  // Pasted into the JSON object straight after the number n, so a value that is not empty must
  // begin with a comma: ,"plan":"pro" gives {"sub":"user-1","n":1,"plan":"pro"}.
  std::string extra_access_claims;
  // Includes refused and overridden requests, because the handler counts before it looks at
  // anything.
  std::atomic<int> token_calls{0};
  // Called before the handler takes mu, so it may lock mu itself. Returning false lets the normal
  // handling go on.
  std::function<bool(httplib::Response&)> token_override;  // true: answered

  platform::testing::TempDir dir;
  std::string data = platform::JoinPath(dir.Path(), "data");
  std::shared_ptr<platform::CredentialStore> creds = platform::NewSealedCredentialStore(
      platform::JoinPath(dir.Path(), "credentials"),
      platform::NewUserKeyProtection(platform::JoinPath(dir.Path(), "protection/user.key")));
  std::shared_ptr<platform::HttpClient> http;
  support::FakeClock clock;
  Events events;
  std::mutex browser_mu;
  std::vector<std::thread> browsers;
  std::atomic<int> opened{0};
  // When false, the browser only counts the opening and no redirect ever comes back to the
  // sign-in.
  bool follow = true;
  std::unique_ptr<TestLoop> loop;
  std::unique_ptr<App> app;
  std::vector<std::string> pages;  // opened in the browser

  AppFixture() {
    platform::HttpClientOptions o;
    o.ca_file = ca.CaFile();
    http = std::make_shared<platform::HttpClient>(o);
    // Plays a user who agrees at once: it keeps the PKCE challenge for the token request and
    // redirects without a login page. The state goes back unchanged, because an OAuth client
    // compares it with the one it sent.
    issuer.Set("authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      challenge = req.get_param_value("code_challenge");
      redirect = req.get_param_value("redirect_uri");
      res.set_redirect(redirect + "?code=the-code&state=" + req.get_param_value("state"), 302);
    });
    issuer.Set("token", [this](const httplib::Request& req, httplib::Response& res) {
      ++token_calls;
      if (token_override && token_override(res)) return;
      std::lock_guard<std::mutex> lock(mu);
      std::string grant = req.get_param_value("grant_type");
      // A code needs the verifier whose challenge was seen at authorize, and a refresh token must
      // be the one issued last. Any other grant type is refused as well.
      bool ok = grant == "authorization_code"
                    ? req.get_param_value("code") == "the-code" &&
                          Challenge(req.get_param_value("code_verifier")) == challenge
                    : grant == "refresh_token" && req.get_param_value("refresh_token") == current_refresh;
      if (!ok) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      // Refresh tokens rotate: refresh-1 is replaced by refresh-2 at the next success and refused
      // from then on, so a client has to store each new one.
      current_refresh = "refresh-" + std::to_string(++issued);
      support::Json body = {
          {"access_token", signer.Sign(R"({"sub":"user-1","n":)" + std::to_string(issued) + extra_access_claims + "}")},
          {"id_token", signer.Sign(id_claims)},
          {"refresh_token", current_refresh},
          {"expires_in", expires_in}};
      res.set_content(body.dump(), "application/json");
    });
    issuer.Set("revoke", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  }

  // The App goes first, so that it opens no more browsers. The threads are then joined while the
  // issuer they use still exists; destroying a joinable std::thread would end the program.
  ~AppFixture() override {
    End();
    std::lock_guard lock(browser_mu);
    for (auto& t : browsers) t.join();
  }

  // Returns without waiting for the page, as opening a real browser does. The redirects are
  // followed on a separate thread, so the caller is free to wait for the callback.
  account::BrowserFunc Browser() {
    return [this](const std::string& url) -> support::Err {
      ++opened;
      if (!follow) return nullptr;
      std::lock_guard lock(browser_mu);
      browsers.emplace_back([this, url] {
        std::string base = issuer.Base();
        httplib::Client c(base);
        // This client is not given the test CA, so it skips the certificate check that the account
        // service's own client makes.
        c.enable_server_certificate_verification(false);
        // The client already holds the host, so only the rest of the address is sent; url must
        // begin with the issuer's base for this cut to be right.
        auto r = c.Get(url.substr(base.size()));
        // httplib does not follow redirects unless told to, so the 302 arrives here and its
        // Location can be called by hand.
        if (!r || r->status != 302) return;
        std::string loc = r->get_header_value("Location");
        httplib::Client back(loc.substr(0, loc.find('/', 7)));
        (void)back.Get(loc.substr(loc.find('/', 7)));
      });
      return nullptr;
    };
  }

  center::Profile Profile() {
    center::Profile p;
    p.AuthMode = "oidc";
    p.Issuer = issuer.Base();
    return p;
  }

  // The shell over a fresh account service; `tweak` adjusts the options and parts.
  // Ends the UI loop and the shell.
  void End() {
    // The loop ends before the App is destroyed but is freed after it, because the RunOnMain part
    // holds a raw pointer to it. With no App made yet, this does nothing.
    if (loop) loop->End();
    app.reset();
    loop.reset();
  }

  // A fresh account service over the test issuer, its token in the sealed credential store.
  support::Result<std::unique_ptr<account::Service>> NewAccounts() {
    account::Config cfg;
    cfg.Issuer = issuer.Base();
    cfg.Resource = "https://api.tovami.example";
    cfg.HTTP = http;
    // The folder, the name and the credential store are the same on each call, so a later service
    // finds the token that an earlier one saved.
    auto tokens = std::make_shared<KeystoreTokens>(keystore::Store("fingerprint", data, "Tovami", creds));
    return account::Service::New(tokens, Browser(), &clock, [] { return std::string("<p>signed in</p>"); }, cfg);
  }

  // Calling it again plays a restart: the App and loop are new, while the files, the stored token
  // and the clock carry over. A failed ASSERT_TRUE returns only from this method and leaves app
  // null.
  void Make(const std::function<void(AppOptions&, AppParts&)>& tweak = nullptr) {
    End();
    loop = std::make_unique<TestLoop>();
    auto svc = NewAccounts();
    ASSERT_TRUE(svc) << support::MessageOf(svc.error());
    AppOptions options;
    options.DataDir = data;
    options.Profile = Profile();
    options.Standard = true;
    options.AccountHTTP = http;
    options.GeneralHTTP = http;
    AppParts parts;
    parts.Accounts = std::move(*svc);
    parts.Diagnostics = &events;
    parts.Clock = &clock;
    // Without random jitter, the times at which delayed work falls due can be repeated on the fake
    // clock.
    parts.Jitter = [] { return std::uint64_t{0}; };
    parts.OpenURL = [this](const std::string& url) {
      std::lock_guard lock(mu);
      pages.push_back(url);
      return support::Err();
    };
    parts.SavePreferences = [this](const application::Preferences& p) {
      return settings::Store(platform::JoinPath(data, "preferences.json")).Save(p);
    };
    parts.RunOnMain = [l = loop.get()](std::function<void()> fn) { return l->RunOnMain(std::move(fn)); };
    // Runs after the defaults are set and before they are moved into the App, so a test can
    // replace any of them.
    if (tweak) tweak(options, parts);
    app = std::make_unique<App>(std::move(options), std::move(parts), application::DefaultPreferences("windows"));
    app->Queue().Start();
  }

  // Runs the UI queue until `done` holds (30 s of real time at most: a bound for a hang).
  bool RunUntil(const std::function<bool()>& done, support::Duration limit = 30s) {
    return testsupport::PumpUntil(done, [&] { loop->Pump(std::chrono::milliseconds(5)); },
                                  std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  // Moves the clock in 5 s ticks until `done` holds.
  bool TickUntil(const std::function<bool()>& done) {
    // At most 60 ticks, five minutes on the fake clock. Each tick leaves up to 200 ms of real time
    // for the work it sets off. The clock moves before the first check, so it advances by at least
    // 5 s even if done already holds.
    for (int i = 0; i < 60; ++i) {
      clock.Advance(5s);
      if (RunUntil(done, 200ms)) return true;
    }
    return false;
  }
  // Runs the queue until it stays empty for a moment.
  void Settle() {
    // Asks for 20 idle pumps in a row, about 100 ms; a pump that ran something starts the count
    // again. Work that keeps posting itself would keep this from returning.
    for (int quiet = 0; quiet < 20;) {
      quiet = loop->Pump(std::chrono::milliseconds(5)) ? 0 : quiet + 1;
    }
  }
  // Refers into the current App's state, so the reference must not be kept across Make or End.
  AccountView& Account() { return app->State().Account; }
  // Waits for the phase to leave signing_in, not for success, so a failed sign-in returns false
  // without using up the time limit.
  bool SignIn(bool share = false) {
    app->SignIn(share);
    return RunUntil([&] { return Account().Phase != "signing_in"; }) && Account().Phase == "signed_in";
  }
};

}  // namespace tovami::bootstrap::testing
