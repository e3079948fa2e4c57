/*
 * Checks how SessionFromTokens turns a set of tokens into a Session, and which timestamps
 * ParseRFC3339 takes. Jwt and B64 build each token from a plain JSON payload between a fixed
 * header and a fixed signature segment, which is enough because decoding never verifies the
 * signature. Failures are told apart by code and detail, not by message text.
 */
#include "desktop/internal/account/session.h"

#include <gtest/gtest.h>

#include "core/support/base64.h"
#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::account {
namespace {

std::string B64(const std::string& s, bool pad = false) {
  std::string out = support::Base64URLEncode(s);
  // The outer modulo keeps a whole length whole: 18 characters get two "=", 16 get none instead of
  // four.
  if (pad) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::string Jwt(const std::string& payload, bool pad = false) { return "eyJhbGciOiJSUzI1NiJ9." + B64(payload, pad) + ".c2ln"; }

TEST(Claims, DecodingAndTheirErrors) {
  struct Case {
    std::string token;
    const char* code;
    const char* detail;
  };
  // A null payload gets past the check that stops "[1]" and fails only for want of a subject. The
  // last two rows fail on the access token's own text, so they carry the TOKEN code.
  const Case cases[] = {
      {"opaque-token", "ENTITLEMENT", "jwt"},
      {"a..c", "ENTITLEMENT", "jwt"},
      {"a.b.c.d", "ENTITLEMENT", "jwt"},
      {"a.!!!.c", "ENTITLEMENT", "jwt"},
      {Jwt("[1]"), "ENTITLEMENT", "jwt"},
      {Jwt("null"), "ENTITLEMENT", "missing_sub"},
      {Jwt(R"({"sub":7})"), "ENTITLEMENT", "missing_sub"},
      {Jwt(R"({"sub":"u","ent":"tovami.sync.hosted"})"), "ENTITLEMENT", "ent_type"},
      {Jwt(R"({"sub":"u","ent":["a",1]})"), "ENTITLEMENT", "ent_type"},
      {"", "TOKEN", "missing_access_token"},
      {"a b.c.d", "TOKEN", "access_token"},
  };
  for (const Case& c : cases) {
    auto s = SessionFromTokens("https://i", {}, TokenSet{c.token, "", "", "", 0, ""});
    ASSERT_FALSE(s) << c.token;
    EXPECT_TRUE(accounterror::Matches(s.error(), c.code, c.detail)) << c.token << " " << support::MessageOf(s.error());
  }
  auto padded = SessionFromTokens("https://i", {}, TokenSet{Jwt(R"({"sub":"ab"})", true), "", "", "", 0, ""});
  ASSERT_TRUE(padded) << support::MessageOf(padded.error());
  EXPECT_EQ(padded->Subject, "ab");
}

TEST(Claims, SessionFieldsConsentAndHostedSync) {
  // Ten o'clock plus the 3600 seconds below must give an expiry of eleven.
  support::WallTime ten = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(10);
  // The subject and entitlements come from the access token, the name and email from the ID token.
  // A locale of the wrong type reads as empty and does not fail the sign-in.
  TokenSet t{Jwt(R"({"sub":"user-1","ent":["tovami.sync.hosted"],"usage_consent_version":"usage-v1","usage_consent_at":"2026-01-02T03:04:05.5+01:00"})"),
             "r", Jwt(R"({"name":"Ana","email":"a@example.com","picture":"https://p/x.png","locale":7})"), "", 3600, ""};
  auto s = SessionFromTokens("https://issuer", ten, t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Issuer, "https://issuer");
  EXPECT_EQ(s->Profile.Subject, "user-1");
  EXPECT_EQ(s->TokenType, "Bearer");
  EXPECT_EQ(s->Expiry, ten + std::chrono::hours(1));
  EXPECT_TRUE(s->UsageConsent);
  EXPECT_TRUE(s->HasHostedSync());
  EXPECT_EQ(s->Profile.Name, "Ana");
  EXPECT_EQ(s->Profile.Locale, "");
  // The list and Entitlement are changed in turn to show that hosted sync depends on the two
  // matching, not on a fixed name.
  s->Entitlements = {"tovami.sync"};
  EXPECT_FALSE(s->HasHostedSync());
  s->Entitlement = "tovami.sync";
  EXPECT_TRUE(s->HasHostedSync());

  t.ExpiresIn = 0;
  // An ID token that cannot be decoded costs only the display fields; the session still stands. A
  // consent date without a time counts as no consent.
  t.IDToken = "a.%%%.c";
  t.AccessToken = Jwt(R"({"sub":"u","usage_consent_version":"usage-v1","usage_consent_at":"2026-01-02"})");
  auto plain = SessionFromTokens("https://issuer", ten, t);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Expiry, support::WallTime{});
  EXPECT_FALSE(plain->UsageConsent);
  EXPECT_EQ(plain->Profile.Name, "");
  EXPECT_TRUE(plain->Entitlements.empty());
}

TEST(Claims, RFC3339) {
  for (const char* ok : {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.123456789-07:30", "2024-02-29T00:00:00Z"})
    EXPECT_TRUE(ParseRFC3339(ok)) << ok;
  // 2025 is no leap year, so its 29 February fails where that of 2024 passes.
  for (const char* bad : {"2026-01-02", "2026-13-02T03:04:05Z", "2025-02-29T00:00:00Z", "2026-01-02T03:04:05", "2026-01-02 03:04:05Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace tovami::account
