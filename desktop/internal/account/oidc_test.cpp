/*
 * Runs the configuration checks and the OIDC calls against a test issuer that answers with
 * whatever the test last set for an endpoint. The token and revocation tests take their endpoints
 * from a first Discover, so that call has to work before the rest means anything. Tables mark an
 * accepted row with an empty detail and a refused one with the exact detail of its error. Steps
 * within a test depend on their order, because an answer stays set until it is replaced.
 */
#include "desktop/internal/account/oidc.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "desktop/infrastructure/accounterror/error.h"
#include "desktop/internal/account/test_issuer.h"

namespace tovami::account {
namespace {

using testing::Issuer;
using testing::Signer;
using testing::Handler;

// The slash added to the issuer makes each client depend on Normalized removing it: discovery
// compares the document's issuer with the trimmed form, and the issuer_mismatch row shows that one
// extra slash is enough to be refused.
OIDC ClientFor(const Issuer& issuer) {
  Config c;
  c.Issuer = issuer.Base() + "/";
  c.Resource = "https://api.tovami.example";
  auto n = Normalized(c);
  EXPECT_TRUE(n) << support::MessageOf(n.error());
  return OIDC(*n);
}

const support::Context& Bg() {
  static const support::Context ctx = support::Context::Background();
  return ctx;
}

// Compares the first account error in the chain, so errors wrapped around it don't matter. A
// failed ASSERT_NE leaves just this helper; the calling test is marked failed but runs on.
void ExpectError(const support::Err& e, const std::string& code, const std::string& detail) {
  const accounterror::Error* first = accounterror::FirstError(e);
  ASSERT_NE(first, nullptr) << support::MessageOf(e);
  EXPECT_EQ(first->Code(), code) << support::MessageOf(e);
  EXPECT_EQ(first->Detail(), detail) << support::MessageOf(e);
}

TEST(OIDCConfig, Normalisation) {
  Config disabled;
  disabled.Disabled = true;
  EXPECT_TRUE(Normalized(disabled));
  auto defaults = Normalized(Config{});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->ClientID, "tovami-desktop");
  EXPECT_EQ(defaults->Entitlement, "tovami.sync.hosted");
  EXPECT_EQ(defaults->Scopes->size(), 5u);
  EXPECT_EQ(defaults->SignInTimeout, std::chrono::seconds(300));
  EXPECT_NE(defaults->HTTP, nullptr);

  struct Case {
    const char* issuer;
    const char* resource;
    const char* waitlist;
    const char* detail;
  };
  const Case cases[] = {
      {"https://id.example///", "https://a.example", "", ""},
      {"http://id.example", "https://a.example", "", "issuer"},
      {"https://user@id.example", "https://a.example", "", "issuer"},
      {"http://127.0.0.1:9", "http://localhost:8", "", ""},
      {"https://id.example", "http://api.example", "", "resource"},
      {"https://id.example", "https://a.example", "aZ09-._~", ""},
      {"https://id.example", "https://a.example", ".", "waitlist_id"},
      {"https://id.example", "https://a.example", "a/b", "waitlist_id"},
      {"HTTPS://ID.example", "http://[::1]:8/api", "", ""},
      {"https://id.example", "http://[::2]/api", "", "resource"},
      {"ftp://id.example", "https://a.example", "", "issuer"},
      {"id.example", "https://a.example", "", "issuer"},
      {"https://", "https://a.example", "", "issuer"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Issuer = c.issuer;
    cfg.Resource = c.resource;
    cfg.WaitlistID = c.waitlist;
    auto n = Normalized(cfg);
    if (std::string(c.detail).empty()) {
      ASSERT_TRUE(n) << c.issuer << " " << support::MessageOf(n.error());
      // The first row ends in three slashes, so trimming a single one would not pass.
      EXPECT_EQ(n->Issuer.back() == '/', false);
    } else {
      ASSERT_FALSE(n) << c.issuer;
      EXPECT_EQ(accounterror::FirstError(n.error())->Detail(), c.detail);
    }
  }
  // The length limit lies between these two: 200 characters pass and 201 do not.
  EXPECT_FALSE(ValidWaitlistID(std::string(201, 'a')));
  EXPECT_TRUE(ValidWaitlistID(std::string(200, 'a')));
}

TEST(OIDCDiscovery, ChecksEveryField) {
  Issuer issuer;
  OIDC client = ClientFor(issuer);
  auto p = client.Discover(Bg());
  ASSERT_TRUE(p) << support::MessageOf(p.error());
  EXPECT_EQ(p->TokenEndpoint, issuer.Base() + "/token");
  EXPECT_EQ(issuer.Last("discovery").get_header_value("Accept"), "application/json");

  struct Case {
    std::function<void(support::Json&)> edit;
    const char* detail;
  };
  // The revocation endpoint and the list of challenge methods may be absent, but a list that is
  // present must contain S256. A bad endpoint URL is reported under its own field name, while a
  // wrong JSON type, such as the number 5, fails the whole document.
  const Case cases[] = {
      {[&](support::Json& d) { d["issuer"] = issuer.Base() + "/"; }, "issuer_mismatch"},
      {[](support::Json& d) { d.erase("revocation_endpoint"); }, ""},
      {[](support::Json& d) { d["code_challenge_methods_supported"] = {"plain"}; }, "s256_required"},
      {[](support::Json& d) { d["code_challenge_methods_supported"] = {"plain", "S256"}; }, ""},
      {[](support::Json& d) { d.erase("code_challenge_methods_supported"); }, ""},
      {[](support::Json& d) { d["token_endpoint"] = "http://tokens.example/token"; }, "token_endpoint"},
      {[](support::Json& d) { d["authorization_endpoint"] = "ftp://x"; }, "authorization_endpoint"},
      {[](support::Json& d) { d["userinfo_endpoint"] = "http://10.1.1.1/u"; }, "userinfo_endpoint"},
      {[](support::Json& d) { d["revocation_endpoint"] = "https://u@x/r"; }, "revocation_endpoint"},
      {[](support::Json& d) { d["token_endpoint"] = 5; }, "document"},
  };
  for (const Case& c : cases) {
    // Starts from a fresh document so that one row's edit doesn't carry over into the next.
    support::Json doc = issuer.Document();
    c.edit(doc);
    issuer.Set("discovery", Issuer::Json(doc));
    auto got = client.Discover(Bg());
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(got) << doc.dump();
    } else {
      ASSERT_FALSE(got) << doc.dump();
      ExpectError(got.error(), "DISCOVERY", c.detail);
    }
  }
  // The redirect must come back as its own status; a client that followed it would not report
  // http_302.
  issuer.Set("discovery", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://elsewhere.example/x", 302); });
  ExpectError(client.Discover(Bg()).error(), "DISCOVERY", "http_302");
  issuer.Set("discovery", Issuer::Raw("<html>", 200));
  ExpectError(client.Discover(Bg()).error(), "DISCOVERY", "document");
}

TEST(OIDCAuthorize, KeepsQuerySortsKeysAndSendsResource) {
  Config cfg;
  cfg.Issuer = "https://id.example";
  cfg.Resource = "https://api.example";
  cfg.Scopes = std::vector<std::string>{"openid", "profile"};
  Config n = *Normalized(cfg);
  Provider p;
  // The endpoint brings a query of its own. tenant=a+b is kept and sorted in with the rest, while
  // state=old is replaced by st rather than sent twice.
  p.AuthorizationEndpoint = "https://id.example/authorize?tenant=a+b&state=old";
  auto url = AuthorizeURL(p, n, "http://127.0.0.1:5000/callback", "st", "ch");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://id.example/authorize?client_id=tovami-desktop&code_challenge=ch&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback&resource=https%3A%2F%2Fapi.example"
            "&response_type=code&scope=openid+profile&state=st&tenant=a+b");
  p.AuthorizationEndpoint = "http://id.example/authorize";
  ExpectError(AuthorizeURL(p, n, "r", "s", "c").error(), "DISCOVERY", "authorization_endpoint");
}

TEST(OIDCToken, AnswersAndTheirErrors) {
  Issuer issuer;
  Signer signer;
  OIDC client = ClientFor(issuer);
  Provider p = *client.Discover(Bg());
  std::string access = signer.Sign(R"({"sub":"user-1","ent":["tovami.sync.hosted"]})");
  issuer.Set("token", Issuer::Json({{"access_token", access}, {"refresh_token", "r1"}, {"expires_in", 3600}}));
  auto t = client.Exchange(Bg(), "http://127.0.0.1:1/callback", "the-code", "the-verifier", p);
  ASSERT_TRUE(t) << support::MessageOf(t.error());
  EXPECT_EQ(t->RefreshToken, "r1");
  httplib::Request sent = issuer.Last("token");
  EXPECT_EQ(sent.body,
            "client_id=tovami-desktop&code=the-code&code_verifier=the-verifier&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcallback&resource=https%3A%2F%2Fapi.tovami.example");
  EXPECT_EQ(sent.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
  auto session = SessionFromTokens(client.Config().Issuer, {}, *t);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->HasHostedSync());

  struct Case {
    Handler answer;
    bool refresh;
    const char* detail;
  };
  // An error field wins over a 200 status and even over an access token in the same answer. An
  // HTML page gives document even with status 502, while the empty 400 gives http_400. expires_in
  // must be a JSON integer: "60" and 1.5 both fail. A missing refresh token is an error for the
  // code exchange alone; the last row gives the same answer to a refresh and passes.
  const Case cases[] = {
      {Issuer::Json({{"error", "invalid_grant"}}, 400), true, "invalid_grant"},
      {Issuer::Raw("", 400), true, "http_400"},
      {Issuer::Json({{"error", "slow_down"}, {"access_token", access}}), true, "slow_down"},
      {Issuer::Json({{"access_token", access}}), false, "missing_refresh_token"},
      {Issuer::Json({{"refresh_token", "r"}}), false, "missing_access_token"},
      {Issuer::Json({{"access_token", access}, {"refresh_token", "r 2"}}), true, "refresh_token"},
      {Issuer::Json({{"access_token", access}, {"expires_in", "60"}}), true, "document"},
      {Issuer::Json({{"access_token", access}, {"expires_in", 1.5}}), true, "document"},
      {Issuer::Raw("<html>Bad gateway</html>", 502), true, "document"},
      {[](const httplib::Request&, httplib::Response& res) { res.set_redirect("https://elsewhere.example/", 302); }, true, "http_302"},
      {Issuer::Raw(std::string(kMaxBodyBytes + 1, ' '), 200, "application/json"), true, "transport"},
      {Issuer::Json({{"access_token", access}}), true, ""},
  };
  for (const Case& c : cases) {
    issuer.Set("token", c.answer);
    auto got = c.refresh ? client.RefreshToken(Bg(), "r1", p) : client.Exchange(Bg(), "r", "c", "v", p);
    if (std::string(c.detail).empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got) << c.detail;
      ExpectError(got.error(), "TOKEN", c.detail);
    }
  }
  // Reads back the request of the last table row, which must therefore stay a refresh.
  EXPECT_EQ(issuer.Last("token").body,
            "client_id=tovami-desktop&grant_type=refresh_token&refresh_token=r1&resource=https%3A%2F%2Fapi.tovami.example");
  // A body of exactly the limit is read whole.
  std::string body = support::Json{{"access_token", access}}.dump();
  // Trailing spaces keep the JSON valid, so the size alone is tested: 1048576 bytes pass here, and
  // the table row with 1048577 ends as transport.
  body += std::string(kMaxBodyBytes - body.size(), ' ');
  issuer.Set("token", Issuer::Raw(body, 200, "application/json"));
  EXPECT_TRUE(client.RefreshToken(Bg(), "r1", p));
}

TEST(OIDCUserInfoAndRevoke, Answers) {
  Issuer issuer;
  OIDC client = ClientFor(issuer);
  Provider p = *client.Discover(Bg());
  Session s;
  s.Subject = "user-1";
  s.AccessToken = "at";
  s.TokenType = "Bearer";
  s.Profile.Name = "Old";
  // The sub differs from the session's subject, so the answer is ignored and the old name stays.
  issuer.Set("userinfo", Issuer::Json({{"sub", "someone-else"}, {"name", "Mallory"}}));
  client.UserInfo(Bg(), s, p);
  EXPECT_EQ(s.Profile.Name, "Old");
  EXPECT_EQ(issuer.Last("userinfo").get_header_value("Authorization"), "Bearer at");
  // With a matching sub the fields are merged one by one: the name is overwritten, while the empty
  // email leaves the earlier address in place.
  issuer.Set("userinfo", Issuer::Json({{"sub", "user-1"}, {"name", "Ana"}, {"email", ""}, {"picture", "https://p/a.png"}}));
  s.Profile.Email = "kept@example.com";
  client.UserInfo(Bg(), s, p);
  EXPECT_EQ(s.Profile.Name, "Ana");
  EXPECT_EQ(s.Profile.Email, "kept@example.com");
  EXPECT_EQ(s.Profile.Picture, "https://p/a.png");

  issuer.Set("revoke", Issuer::Raw("", 204));
  EXPECT_EQ(client.Revoke(Bg(), p.RevocationEndpoint, "r1"), nullptr);
  EXPECT_EQ(issuer.Last("revoke").body, "client_id=tovami-desktop&token=r1&token_type_hint=refresh_token");
  issuer.Set("revoke", Issuer::Json({{"error", "unsupported_token_type"}}, 400));
  ExpectError(client.Revoke(Bg(), p.RevocationEndpoint, "r1"), "REVOKE", "unsupported_token_type");
  // A revocation answer that can't be parsed falls back to its status, http_502, where the token
  // call reports document for the same kind of page.
  issuer.Set("revoke", Issuer::Raw("<html>", 502));
  ExpectError(client.Revoke(Bg(), p.RevocationEndpoint, "r1"), "REVOKE", "http_502");
  // Discovery accepts a provider without a revocation endpoint, so Revoke has to report the empty
  // one itself.
  ExpectError(client.Revoke(Bg(), "", "r1"), "REVOKE", "missing_revocation_endpoint");
}

}  // namespace
}  // namespace tovami::account
