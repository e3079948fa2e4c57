/*
 * Pins the account rules with tables of inputs and expected results, plus two tests that change
 * one account step by step. Expected keys are written as literal strings rather than taken from
 * the key constants, so a changed constant value fails here too. Nothing but plain state structs
 * is needed, with no service or window behind them.
 */
#include "desktop/ui/entities/account/account.h"

#include <vector>

#include <gtest/gtest.h>

namespace tovami::ui::account {
namespace {

// Covers the four outcomes: both parts, a name equal to the e-mail once trimmed, the e-mail alone,
// and whitespace only, which yields the fallback key with both texts empty.
TEST(AccountRules, Identity) {
  const struct {
    std::string name, email;
    IdentityText want;
  } cases[] = {
      {" Ada ", "ada@example.com", {"Ada", "ada@example.com", ""}},
      {" Ada ", "Ada", {"Ada", "", ""}},
      {"", " ada@example.com", {"ada@example.com", "", ""}},
      {"  ", "\t", {"", "", "AccSignedIn"}},
  };
  for (const auto& c : cases) {
    runtime::Account a;
    a.Name = c.name;
    a.Email = c.email;
    EXPECT_EQ(Identity(a), c.want) << "name \"" << c.name << "\", email \"" << c.email << "\"";
  }
}

// Codes that branch on their detail appear once for each branch. The same detail can mean
// different things: transport gives AccErrDiscovery under DISCOVERY but AccErrRefresh under
// REFRESH. The last row stands for any unknown code, which must still produce a message.
TEST(AccountRules, ErrorMessages) {
  struct Case {
    const char* code;
    const char* detail;
    const char* key;
  };
  const std::vector<Case> cases{
      {"", "", ""},
      {"SIGN_IN_CANCELLED", "", ""},
      {"TOKEN", "", "AccErrToken"},
      {"REVOKE", "", "AccRevokeUnconfirmed"},
      {"BROWSER", "open", "AccErrBrowser"},
      {"BROWSER", "missing", "AccErrBrowser"},
      {"BROWSER", "callback", "AccErrLoopback"},
      {"REFRESH", "invalid_grant", "AccErrSessionEnded"},
      {"REFRESH", "not_found", "AccErrSessionEnded"},
      {"REFRESH", "transport", "AccErrRefresh"},
      {"WAITLIST", "", "AccWaitlistFailed"},
      {"DISCOVERY", "transport", "AccErrDiscovery"},
      {"DISCOVERY", "request", "AccErrDiscovery"},
      {"DISCOVERY", "http_503", "AccErrDiscovery"},
      {"DISCOVERY", "issuer", "AccErrIssuer"},
      {"ENTITLEMENT", "", "AccErrEntitlement"},
      {"SECURE_STORE", "", "AccErrStore"},
      {"AUTHORIZATION", "access_denied", "AccErrDenied"},
      {"AUTHORIZATION", "server_error", "AccErrAuthorization"},
      {"NOT_SIGNED_IN", "", "AccErrNotSignedIn"},
      {"USAGE_CONSENT", "", "AccErrUsageConsent"},
      {"STATE_MISMATCH", "", "AccErrState"},
      {"SIGN_IN_TIMEOUT", "", "AccErrTimeout"},
      {"SIGN_IN_IN_PROGRESS", "", "AccErrInProgress"},
      {"SOMETHING_NEW", "", "AccErrGeneric"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(c.code, c.detail), c.key) << c.code << " " << c.detail;
}

// The steps build on each other: an attempted revocation shows the message, its confirmation
// clears it, and the error code set last then supplies the message alone.
TEST(AccountRules, Notice) {
  runtime::Account a;
  EXPECT_EQ(Notice(a), "");
  a.SignOut.RevokeAttempted = true;
  EXPECT_EQ(Notice(a), "AccRevokeUnconfirmed");
  a.SignOut.Revoked = true;
  EXPECT_EQ(Notice(a), "");
  a.ErrorCode = "TOKEN";
  EXPECT_EQ(Notice(a), "AccErrToken");
}

// Placeholder hosts (reserved example names) mean no account service; only a failure to
// reach the service changes its message then.
TEST(AccountRules, AServiceThisBuildLacks) {
  // The near misses matter most: example.company.net has the reserved word only at its front, and
  // sso.notexample.org ends in example.org without a dot before it, so both count as configured.
  // Loopback addresses do as well.
  const std::pair<const char*, bool> hosts[] = {
      {"id.tovami.example", false}, {"example", false},          {"login.example.com", false},
      {"sso.example.org", false},   {"id.invalid", false},       {"", false},
      {"id.tovami.com", true},      {"example.company.net", true}, {"sso.notexample.org", true},
      {"127.0.0.1", true},          {"[::1]", true},
  };
  for (const auto& [host, configured] : hosts) {
    runtime::Account a;
    a.Issuer = std::string("https://") + host;
    a.IssuerHost = host;
    EXPECT_EQ(ServiceConfigured(a), configured) << host;
  }
  runtime::Account a;
  a.Issuer = "https://id.tovami.example";
  a.IssuerHost = "id.tovami.example";
  // The issuer detail is included because it would otherwise give AccErrIssuer; with a placeholder
  // host every DISCOVERY detail gives the same message.
  for (const char* detail : {"transport", "request", "http_503", "issuer"}) {
    a.ErrorCode = "DISCOVERY";
    a.ErrorDetail = detail;
    EXPECT_EQ(Notice(a), "AccErrNoService") << detail;
  }
  a.ErrorCode = "TOKEN";
  EXPECT_EQ(Notice(a), "AccErrToken");
  // With a real host the same DISCOVERY code goes back to the message chosen by its detail.
  a.Issuer = "https://id.tovami.com";
  a.IssuerHost = "id.tovami.com";
  a.ErrorCode = "DISCOVERY";
  a.ErrorDetail = "transport";
  EXPECT_EQ(Notice(a), "AccErrDiscovery");
}

}  // namespace
}  // namespace tovami::ui::account
