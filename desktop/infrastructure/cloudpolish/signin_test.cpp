// Sign-in tests listen on the fixed port 127.0.0.1:1455; CTest runs them under a resource lock.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/infrastructure/cloudpolish/fakes_test.h"
#include "desktop/infrastructure/cloudpolish/service.h"
#include "desktop/infrastructure/oauthloopback/oauthloopback.h"
#include "testsupport/wait.h"

namespace tovami::cloudpolish {
namespace {

using namespace testing;

// Returns the decoded parameters with one value for each name. An address without a question mark
// gives an empty map.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  httplib::Params params;
  auto q = url.find('?');
  if (q != std::string::npos) httplib::detail::parse_query_text(url.substr(q + 1), params);
  return {params.begin(), params.end()};
}

// Plays the browser's redirect to the listener. The result is false when nobody answers, so
// callers test it before reading the response, and the connection timeout keeps a missing listener
// from holding up the test.
httplib::Result Visit(const std::string& query) {
  httplib::Client client("127.0.0.1", 1455);
  client.set_connection_timeout(2, 0);
  return client.Get(std::string(chatgpt::kCallbackPath) + query);
}

// The issuer's token endpoint and the codex backend in one loopback server.
struct Fixture {
  FakeServer server;
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>();
  std::unique_ptr<Service> service;
  Statuses statuses;
  std::string challenge;  // from the authorize address
  // The refresh token handed out by refresh grants. The code exchange gives r1 instead, so the
  // stored value tells whether a refresh has happened since.
  std::string next_refresh = "r2";
  // Any value but 200 makes the token endpoint refuse refresh grants, while the code exchange goes
  // on working.
  int refresh_status = 200;
  // Atomic because the browser callback may run on another thread than the test that reads it.
  std::atomic<int> browser_calls{0};
  std::function<void()> on_refresh;  // runs on the server's task before a refresh is answered
  // What the fake browser does with the authorize address.
  std::function<support::Err(const std::string&)> browse;

  // Tests of the time limit pass a fake clock here.
  explicit Fixture(support::Clock* clock = nullptr) {
    server.Respond([this](const Seen& s) -> Answer {
      if (s.path == "/oauth/token") {
        auto form = Form(s);
        if (form["client_id"] != chatgpt::kClientID) return {400, "{}"};
        // The verifier is hashed again and compared with the challenge taken from the authorize
        // address. A sign-in that succeeds therefore proves that both halves belong together and
        // that the redirect address was repeated exactly.
        if (form["grant_type"] == "authorization_code") {
          if (form["code"] != "good-code" || form["redirect_uri"] != chatgpt::kRedirectURI ||
              oauthloopback::ChallengeOf(form["code_verifier"]) != challenge) {
            return {400, R"({"error":"invalid_grant"})"};
          }
          return {200, TokenBody("r1")};
        }
        // Called before the status is looked at, so a test can hold a refresh open while it
        // changes something else.
        if (on_refresh) on_refresh();
        if (refresh_status != 200) return {refresh_status, R"({"error":"invalid_grant"})"};
        return {200, TokenBody(next_refresh)};
      }
      if (s.path == "/backend-api/codex/models") {
        // m-luna-9 is marked as hidden and must not show up, so the expected list is m-luna-3,
        // m-mini.
        return {200, R"({"models":[{"slug":"m-mini"},{"slug":"m-luna-3"},{"slug":"m-luna-9","visibility":"hide"}]})"};
      }
      if (s.path == "/backend-api/codex/responses") {
        // Each event ends with a blank line. The two deltas, joined without a separator, make up
        // the expected text Hi there.
        std::string sse =
            "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\",\"model\":\"m-luna-3\"}}\n\n"
            "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hi \"}\n\n"
            "data: {\"type\":\"response.output_text.delta\",\"delta\":\"there\"}\n\n"
            "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":\"completed\"}}\n\n";
        return {200, sse, "text/event-stream"};
      }
      // Lets a test connect a compatible provider with a key on this same server, beside the
      // ChatGPT account.
      if (s.path == "/v1/models") return {200, ModelList({"m-mini"})};
      return {404, "{}"};
    });
    // The default browser makes its visits before it returns, so the callback arrives while the
    // sign-in is still inside the browser call. This works only because the listener is started
    // first.
    browse = [](const std::string& url) -> support::Err {
      auto q = QueryOf(url);
      // A wrong and a missing state are answered with an empty page and do not end the wait.
      auto wrong = Visit("?code=good-code&state=nope");
      EXPECT_TRUE(wrong && wrong->status == 200 && wrong->body.empty());
      auto none = Visit("?code=good-code");
      EXPECT_TRUE(none && none->status == 200 && none->body.empty());
      auto right = Visit("?code=good-code&state=" + q["state"]);
      EXPECT_TRUE(right);
      if (right) {
        EXPECT_EQ(right->body, "<p>signed in</p>");
        // The callback address carries the code and the state, so the page is expected to forbid
        // both caching and passing the address on as a referrer.
        EXPECT_EQ(right->get_header_value("Cache-Control"), "no-store");
        EXPECT_EQ(right->get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(right->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(right->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(right->get_header_value("Content-Security-Policy"),
                  "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'; base-uri 'none'");
      }
      return nullptr;
    };
    Settings settings;
    settings.secrets = store;
    settings.issuer = server.Base();
    settings.codex_base = server.Base() + "/backend-api/codex";
    settings.page = [] { return std::string("<p>signed in</p>"); };
    settings.browser = [this](const std::string& url) {
      ++browser_calls;
      auto q = QueryOf(url);
      // Kept before browse runs, because the token endpoint compares it with the verifier in the
      // exchange that follows.
      challenge = q["code_challenge"];
      return browse(url);
    };
    settings.clock = clock;
    service = std::make_unique<Service>(std::move(settings));
    statuses.Attach(*service);
  }
};

// Another listener on the sign-in port, as another program would hold it.
std::unique_ptr<oauthloopback::Server> HoldPort() {
  // Takes the same address as the sign-in, so the two exclude each other. The result is null when
  // the port is already taken.
  auto s = oauthloopback::Server::Start(support::Context::Background(), chatgpt::kListenAddress, "/", nullptr, "x");
  return s ? std::move(s->first) : nullptr;
}

// Tests the port by taking it and letting it go at once. After a sign-in, true means that its
// listener was closed.
bool PortFree() {
  auto held = HoldPort();
  if (held) held->Close();
  return held != nullptr;
}

TEST(ChatGPTSignIn, AuthorizeAddressAndPKCE) {
  // The blank in the state shows up as a plus sign, and the fields come out sorted by name, not in
  // the order AuthorizeURL lists them.
  std::string url = chatgpt::AuthorizeURL("https://issuer.example", "st ate", "chal");
  EXPECT_EQ(url,
            "https://issuer.example/oauth/authorize?client_id=app_Qw4rTy8uIo2pAs6dFg1hJk3L"
            "&code_challenge=chal&code_challenge_method=S256&codex_cli_simplified_flow=true"
            "&id_token_add_organizations=true&originator=tovami"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&response_type=code"
            "&scope=openid+profile+email+offline_access&state=st+ate");
  // RFC 7636, Appendix B.
  EXPECT_EQ(oauthloopback::ChallengeOf("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ChatGPTSignIn, TokenEndpointStatuses) {
  FakeServer issuer;
  platform::HttpClient client;
  struct Case {
    int status;
    std::string body;
    Code code;
    const char* reason;
    const char* cause;
  };
  // The rows cover the three kinds of failure: 400, 401 and 403 mean a refused grant, other
  // statuses from 300 up count as network trouble, and a 200 without a usable access token is a
  // sign-in error. The reason and the cause are compared too, not just the code.
  const Case cases[] = {
      {400, "{}", "REJECTED", "cloud_token_rejected", "token endpoint HTTP 400"},
      {401, "{}", "REJECTED", "cloud_token_rejected", "token endpoint HTTP 401"},
      {403, "{}", "REJECTED", "cloud_token_rejected", "token endpoint HTTP 403"},
      {500, "{}", "NETWORK", "cloud_token_network", "token endpoint HTTP 500"},
      {302, "", "NETWORK", "cloud_token_network", "token endpoint HTTP 302"},
      {200, R"({"id_token":"x"})", "SIGN_IN", "cloud_token_invalid", "token response without an access token"},
      {200, "not json", "SIGN_IN", "cloud_token_invalid", "token response without an access token"},
  };
  for (const Case& c : cases) {
    issuer.Respond([&](const Seen&) { return Answer{c.status, c.body}; });
    auto r = chatgpt::TokenRequest(support::Context::Background(), support::Clock::Real(), issuer.Base(), client,
                                   {{"grant_type", "x"}});
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(CodeIn(r.error()), c.code) << c.status;
    EXPECT_EQ(domain::ReasonOf(r.error()), c.reason) << c.status;
    EXPECT_EQ(support::MessageOf(AsError(r.error())->Cause()), c.cause) << c.status;
  }
  auto seen = issuer.Seen().back();
  EXPECT_EQ(seen.path, "/oauth/token");
  EXPECT_EQ(seen.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen.Header("Accept"), "application/json");

  // A refresh answer without a refresh token keeps the one sent; a new one replaces it.
  issuer.Respond([](const Seen&) { return Answer{200, R"({"access_token":"a"})"}; });
  auto kept = chatgpt::Refresh(support::Context::Background(), support::Clock::Real(), issuer.Base(), client, "old");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->RefreshToken, "old");
  // The whole form is compared, so an extra field would fail as well as a missing one.
  EXPECT_EQ(Form(issuer.Seen().back()),
            (std::map<std::string, std::string>{
                {"client_id", chatgpt::kClientID}, {"grant_type", "refresh_token"}, {"refresh_token", "old"}}));
  issuer.Respond([](const Seen&) { return Answer{200, R"({"access_token":"a","refresh_token":"new"})"}; });
  EXPECT_EQ(chatgpt::Refresh(support::Context::Background(), support::Clock::Real(), issuer.Base(), client, "old")
                ->RefreshToken,
            "new");
  // With nobody listening there is no HTTP status at all, and the code is the same as for a 500.
  auto down = chatgpt::TokenRequest(support::Context::Background(), support::Clock::Real(), "http://127.0.0.1:1",
                                    client, {});
  EXPECT_EQ(CodeIn(down.error()), "NETWORK");
}

TEST(ChatGPTSignIn, CredentialFromClaims) {
  const std::string claim = chatgpt::kDefaultAccountClaim;
  chatgpt::Tokens t{Jwt(AccountClaims("", "id@example.com")), Jwt(AccountClaims("acct-9", "access@example.com")),
                    "r"};
  auto c = chatgpt::CredentialFrom(t, claim);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Provider, "chatgpt");
  EXPECT_EQ(c->AccountID, "acct-9");
  EXPECT_EQ(c->Email, "id@example.com");
  EXPECT_EQ(c->RefreshToken, "r");
  EXPECT_TRUE(c->APIKey.empty());

  // The claim name is a setting.
  EXPECT_EQ(CodeIn(chatgpt::CredentialFrom(t, "https://other.example/auth").error()), "NO_SUBSCRIPTION");
  std::string payload = support::Base64URLEncode(AccountClaims("acct").dump());
  // One token for each way of being malformed: two parts, four parts, a payload that is not
  // base64, and a payload that is an array instead of an object.
  const std::vector<std::string> bad_tokens = {"a." + payload, "a." + payload + ".b.c", std::string("a.%%%.b"),
                                               "a." + support::Base64URLEncode("[1]") + ".b"};
  for (const std::string& bad : bad_tokens) {
    EXPECT_FALSE(chatgpt::JwtClaims(bad)) << bad;
    auto r = chatgpt::CredentialFrom({bad, bad, "r"}, claim);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeIn(r.error()), "NO_SUBSCRIPTION");
    EXPECT_EQ(support::MessageOf(AsError(r.error())->Cause()), "no ChatGPT account in the token");
  }
  // Padded or not, but padded only as far as the last group needs.
  EXPECT_TRUE(chatgpt::JwtClaims("a." + support::Base64URLEncode(AccountClaims("acct1").dump()) + "==.b"));
  EXPECT_FALSE(chatgpt::JwtClaims("a." + payload + "==.b"));
  // The claims are good here; the missing refresh token alone is enough to refuse the credential.
  auto none = chatgpt::CredentialFrom({t.IDToken, t.AccessToken, ""}, claim);
  EXPECT_EQ(CodeIn(none.error()), "SIGN_IN");
  EXPECT_EQ(support::MessageOf(AsError(none.error())->Cause()), "no refresh token");
}

// Follows one sign-in through the listing, a completion and a restart on the same store.
TEST(ChatGPTSignIn, SignInListsRefreshesAndCompletes) {
  Fixture f;
  ASSERT_EQ(f.service->SignInChatGPT(), nullptr);
  EXPECT_EQ(f.statuses.all.front().Phase, "signing_in");
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "connected");
  EXPECT_EQ(s.Provider, "chatgpt");
  EXPECT_EQ(s.Email, "u@example.com");
  EXPECT_EQ(s.Models, (std::vector<std::string>{"m-luna-3", "m-mini"}));
  EXPECT_EQ(s.Model, "m-luna-3");
  EXPECT_FALSE(s.Listing);
  // The listing refreshed the tokens; the rotated refresh token is what is stored.
  auto stored = Credential::FromJson(*f.store->Real().Get("cloud-polish/chatgpt"));
  ASSERT_TRUE(stored);
  // The exchange delivered r1 and the refresh before the listing r2. Had r1 stayed in the store, a
  // later start would use a token that has been replaced.
  EXPECT_EQ(stored->RefreshToken, "r2");
  EXPECT_EQ(stored->AccountID, "acct-1");
  EXPECT_EQ(stored->Model, "m-luna-3");
  auto listing = f.server.Seen("/backend-api/codex/models");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].params.find("client_version")->second, "1.0.0");
  EXPECT_TRUE(listing[0].Header("Authorization").starts_with("Bearer "));
  EXPECT_EQ(listing[0].Header("Originator"), "tovami");
  // A successful sign-in has to give the port back as well.
  EXPECT_TRUE(PortFree());

  auto chat = llm::prompt::Chat({{"system", "s"}, {"user", "u"}}, 64);
  auto r = f.service->Complete(support::Context::Background(), chat);
  ASSERT_TRUE(r) << r.error()->Message();
  EXPECT_EQ(r->Text, "Hi there");
  EXPECT_FALSE(r->Truncated);
  auto sent = f.server.Seen("/backend-api/codex/responses");
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].Body();
  EXPECT_FALSE(body.contains("max_output_tokens")) << "a ChatGPT account gets no output limit";
  EXPECT_EQ(body["model"], "m-luna-3");

  // A later start finds the connection without contacting the issuer.
  Settings settings;
  // Nothing is expected to answer at this address, so the connection below can only come from the
  // shared store.
  settings.secrets = f.store;
  settings.issuer = "http://127.0.0.1:1";
  Service again(std::move(settings));
  again.Load();
  EXPECT_EQ(again.CurrentStatus().Phase, "connected");
  EXPECT_EQ(again.CurrentStatus().Email, "u@example.com");
  EXPECT_EQ(again.CurrentStatus().Model, "m-luna-3");
}

TEST(ChatGPTSignIn, ConcurrentUsesOpenOnceAndAnUnchangedTokenIsNotRewritten) {
  Fixture f;
  ASSERT_EQ(f.service->SignInChatGPT(), nullptr);
  // With the open completion closed, the next use has to fetch an access token again.
  f.service->CloseCompletion();
  // Clears the log so that the token requests of the sign-in are not counted below.
  f.server.Clear();
  // Differs from the stored r2, so the refresh has something new to save.
  f.next_refresh = "r3";
  auto chat = llm::prompt::Chat({{"user", "u"}}, 8);
  auto a = std::async(std::launch::async, [&] { return f.service->Complete(support::Context::Background(), chat); });
  auto b = std::async(std::launch::async, [&] { return f.service->Complete(support::Context::Background(), chat); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // Two completions were sent but the token was refreshed once. Opening separately, the second
  // would send a refresh token that the first may already have had replaced.
  EXPECT_EQ(f.server.Seen("/oauth/token").size(), 1u) << "the second use waits for the first opening";
  EXPECT_EQ(f.server.Seen("/backend-api/codex/responses").size(), 2u);
  auto stored = Credential::FromJson(*f.store->Real().Get("cloud-polish/chatgpt"));
  EXPECT_EQ(stored->RefreshToken, "r3");
  // A refresh that brings back the stored token writes nothing.
  f.service->CloseCompletion();
  // The server still hands out r3, which is already stored, so an empty log shows that an
  // unchanged token costs no write.
  f.store->puts.clear();
  ASSERT_TRUE(f.service->Complete(support::Context::Background(), chat));
  EXPECT_TRUE(f.store->puts.empty());
}

// A completion is held in its token refresh while another provider is connected. The completion
// must end as cancelled and must not bring the old connection back.
TEST(ChatGPTSignIn, AConnectionMadeDuringTheOpeningCancelsIt) {
  Fixture f;
  ASSERT_EQ(f.service->SignInChatGPT(), nullptr);
  f.service->CloseCompletion();
  std::promise<void> refreshing;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> first{true};
  f.on_refresh = [&] {
    // Only the first refresh is held. Setting the promise a second time would throw
    // std::future_error, so later ones return at once.
    if (!first.exchange(false)) return;
    refreshing.set_value();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });  // the test lets go; the bound only ends a hang
  };
  auto use = std::async(std::launch::async, [&] {
    return f.service->Complete(support::Context::Background(), llm::prompt::Chat({{"user", "u"}}, 8));
  });
  // Makes sure that the refresh has reached the server, so the new connection falls within the
  // opening and not before it.
  refreshing.get_future().wait();
  // This returns while the refresh is still held, so connecting does not wait for the opening to
  // finish.
  ASSERT_EQ(f.service->ConnectKey("openai-compatible", "sk", f.server.Base() + "/v1"), nullptr);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = use.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeIn(r.error()), "CANCELLED");
  EXPECT_EQ(domain::ReasonOf(r.error()), "rewrite_cancelled");
  EXPECT_EQ(f.service->CurrentStatus().Provider, "openai-compatible");
}

TEST(ChatGPTSignIn, RefusedRefreshMarksTheConnection) {
  Fixture f;
  ASSERT_EQ(f.service->SignInChatGPT(), nullptr);
  f.service->CloseCompletion();
  // Set after the sign-in, because its listing already needed a refresh that succeeds.
  f.refresh_status = 401;
  auto r = f.service->Complete(support::Context::Background(), llm::prompt::Chat({{"user", "u"}}, 8));
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeIn(r.error()), "REJECTED");
  EXPECT_EQ(domain::ReasonOf(r.error()), "cloud_token_rejected");
  // The completion failed while being opened, before any text was requested, and the phase says
  // so. The refusal is also recorded in the status, where it names the provider.
  EXPECT_EQ(domain::PhaseOf(r.error()), "setup");
  EXPECT_EQ(f.service->CurrentStatus().Failure, "REJECTED");
  EXPECT_EQ(f.service->CurrentStatus().FailureProvider, "chatgpt");
}

TEST(ChatGPTSignIn, CallbackErrorsAndAFailedSignInKeepTheConnection) {
  Fixture f;
  // Gives the service a working connection, so there is something for the failed sign-ins to
  // preserve.
  ASSERT_EQ(f.store->Real().Put("cloud-polish/openai", R"({"provider":"openai","apiKey":"sk","model":"m"})"), nullptr);
  ASSERT_EQ(f.store->Real().Put("cloud-polish", R"({"provider":"openai"})"), nullptr);
  f.service->Load();
  f.browse = [](const std::string& url) -> support::Err {
    auto q = QueryOf(url);
    EXPECT_EQ(q["redirect_uri"], "http://localhost:1455/auth/callback");
    EXPECT_EQ(q["state"].size(), 43u);
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that makes 42.67, rounded
    // up to 43 characters without padding.
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    // The state is right, so this callback ends the wait even though it carries an error instead
    // of a code.
    Visit("?error=access_denied&state=" + q["state"]);
    return nullptr;
  };
  support::Err err = f.service->SignInChatGPT();
  EXPECT_EQ(CodeIn(err), "SIGN_IN");
  EXPECT_EQ(support::MessageOf(AsError(err)->Cause()), "authorization \"access_denied\"");
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Provider, "openai") << "a failed sign-in keeps the previous connection";
  EXPECT_EQ(s.Failure, "SIGN_IN");
  EXPECT_EQ(s.FailureProvider, "chatgpt");

  // A browser that cannot be opened fails the sign-in directly instead of waiting for a redirect,
  // and the listener has to be closed on this path too.
  f.browse = [](const std::string&) { return support::NewError("no browser"); };
  EXPECT_EQ(CodeIn(f.service->SignInChatGPT()), "SIGN_IN");
  EXPECT_TRUE(PortFree());

  // The port held by another program: at once, without opening the browser.
  auto holder = HoldPort();
  // Without a holder the port would be free and the check below would prove nothing.
  ASSERT_NE(holder, nullptr);
  int before = f.browser_calls;
  EXPECT_EQ(CodeIn(f.service->SignInChatGPT()), "PORT_IN_USE");
  EXPECT_EQ(f.browser_calls, before);
  holder->Close();
}

TEST(ChatGPTSignIn, CancelAndTimeLimit) {
  Fixture f;
  std::promise<void> opened;
  std::atomic<int> n{0};
  f.browse = [&](const std::string&) -> support::Err {
    if (n++ == 0) opened.set_value();
    return nullptr;
  };
  auto first = std::async(std::launch::async, [&] { return f.service->SignInChatGPT(); });
  // The browser has been called, so the listener is up and the cancel meets a sign-in that is
  // under way.
  opened.get_future().wait();
  f.service->Cancel();
  support::Err err = first.get();
  EXPECT_EQ(CodeIn(err), "CANCELLED");
  Status s = f.service->CurrentStatus();
  EXPECT_EQ(s.Phase, "disconnected");
  // A cancel leaves no failure in the status, unlike the time limit below, which is recorded as
  // TIMEOUT.
  EXPECT_EQ(s.Failure, "");
  EXPECT_TRUE(PortFree());

  // The time limit, on the injected clock.
  support::FakeClock clock;
  Fixture g(&clock);
  std::promise<void> waiting;
  g.browse = [&](const std::string&) -> support::Err {
    waiting.set_value();
    return nullptr;
  };
  auto timed = std::async(std::launch::async, [&] { return g.service->SignInChatGPT(); });
  // The deadline is set from the fake clock before the browser is called. Moving the clock any
  // earlier could place the deadline after the advanced time, and the sign-in would then not end.
  waiting.get_future().wait();
  clock.Advance(chatgpt::kSignInLimit);
  EXPECT_EQ(CodeIn(timed.get()), "TIMEOUT");
  EXPECT_EQ(g.service->CurrentStatus().Failure, "TIMEOUT");
  EXPECT_TRUE(PortFree());
}

TEST(ChatGPTSignIn, ANewSignInReplacesTheWaitingOneSilently) {
  Fixture f;
  std::promise<void> first_open;
  std::atomic<bool> second_open{false};
  std::atomic<int> n{0};
  // The first call fulfils the promise and later calls set the flag, since a promise can be
  // fulfilled only once.
  f.browse = [&](const std::string&) -> support::Err {
    if (n++ == 0) first_open.set_value();
    else second_open = true;
    return nullptr;
  };
  auto first = std::async(std::launch::async, [&] { return f.service->SignInChatGPT(); });
  // The second sign-in starts once the first has opened its browser, so it has a running one to
  // replace.
  first_open.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return f.service->SignInChatGPT(); });
  EXPECT_EQ(CodeIn(first.get()), "CANCELLED");
  // The replaced listener may still hold the port; either way the second ends on its own terms.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return second_open || second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
      testsupport::kWaitBound, std::chrono::milliseconds(5)));
  // Ends the second sign-in if it is waiting for its callback. If it has already failed on the
  // occupied port, there is nothing left to stop.
  f.service->Cancel();
  Code second_code = CodeIn(second.get());
  EXPECT_TRUE(second_code == "CANCELLED" || second_code == "PORT_IN_USE") << second_code;
  std::lock_guard lock(f.statuses.mu);
  // Two signing_in statuses, one for each attempt, and the disconnected one from the end of the
  // second. A fourth would mean that the replaced attempt had reported its own end.
  ASSERT_EQ(f.statuses.all.size(), 3u) << "the replaced sign-in publishes nothing";
  EXPECT_EQ(f.statuses.all[1].Phase, "signing_in");
  EXPECT_EQ(f.statuses.all[2].Phase, "disconnected");
}

TEST(ChatGPTSignIn, CancelDuringTheCodeExchangeIsCancelled) {
  Fixture f;
  std::promise<void> exchanging;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Replaces the fixture's handler with one that holds the code exchange open and answers other
  // requests at once.
  f.server.Respond([&](const Seen& s) -> Answer {
    if (Form(s)["grant_type"] == "authorization_code") {
      exchanging.set_value();
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });  // the test lets go; the bound only ends a hang
    }
    return {200, TokenBody("r1")};
  });
  f.browse = [](const std::string& url) -> support::Err {
    // The visit runs on its own thread so that the browser call can return at once, as a real
    // browser launch does. The state is captured by value because the address is gone by the time
    // the thread uses it.
    std::thread([state = QueryOf(url)["state"]] { Visit("?code=good-code&state=" + state); }).detach();
    return nullptr;
  };
  auto signin = std::async(std::launch::async, [&] { return f.service->SignInChatGPT(); });
  exchanging.get_future().wait();
  f.service->Cancel();
  // Taken before the answer is released, so the cancel must have ended the exchange and not the
  // server.
  support::Err err = signin.get();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The interrupted request looks like a network error from within, but the sign-in has to report
  // the cancel and leave no failure in the status.
  EXPECT_EQ(CodeIn(err), "CANCELLED");
  EXPECT_EQ(f.service->CurrentStatus().Failure, "");
}

}  // namespace
}  // namespace tovami::cloudpolish
