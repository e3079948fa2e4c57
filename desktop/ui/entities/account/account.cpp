/*
 * Turns raw account state into display text and copy keys, keeping nothing between calls.
 * ErrorMessage maps a failure code, and for some codes its detail, to one key. Notice puts the
 * missing-service case ahead of that mapping and the unconfirmed sign-out behind it. An empty key
 * means there is nothing to show, and Notice relies on that to move on to its next source.
 */
#include "desktop/ui/entities/account/account.h"

#include "core/support/text.h"
#include "desktop/ui/shared/copy/keys.h"

namespace tovami::ui::account {

namespace keys = copy::keys;

IdentityText Identity(const runtime::Account& account) {
  std::string name(support::TrimSpace(account.Name));
  std::string email(support::TrimSpace(account.Email));
  // Both sides are already trimmed here, so a name that differs from the e-mail only by outer
  // spaces is not shown twice.
  if (!name.empty() && !email.empty() && name != email) return {name, email, ""};
  if (!name.empty()) return {name, "", ""};
  if (!email.empty()) return {email, "", ""};
  return {"", "", Key(keys::AccSignedIn)};
}

Key ErrorMessage(std::string_view code, std::string_view detail) {
  auto key = [](std::string_view k) { return Key(k); };
  // A cancelled sign-in counts as no error, which lets Notice still report an unconfirmed
  // sign-out.
  if (code.empty() || code == "SIGN_IN_CANCELLED") return "";
  if (code == "TOKEN") return key(keys::AccErrToken);
  if (code == "REVOKE") return key(keys::AccRevokeUnconfirmed);
  if (code == "BROWSER") return key(detail == "open" || detail == "missing" ? keys::AccErrBrowser : keys::AccErrLoopback);
  if (code == "REFRESH") {
    return key(detail == "invalid_grant" || detail == "not_found" ? keys::AccErrSessionEnded : keys::AccErrRefresh);
  }
  if (code == "WAITLIST") return key(keys::AccWaitlistFailed);
  if (code == "DISCOVERY") {
    // The rfind call is a prefix test, so http_503 and every other http_ detail count as a failure
    // to reach the service; the remaining details blame the issuer.
    bool transport = detail == "transport" || detail == "request" || detail.rfind("http_", 0) == 0;
    return key(transport ? keys::AccErrDiscovery : keys::AccErrIssuer);
  }
  if (code == "ENTITLEMENT") return key(keys::AccErrEntitlement);
  if (code == "SECURE_STORE") return key(keys::AccErrStore);
  if (code == "AUTHORIZATION") return key(detail == "access_denied" ? keys::AccErrDenied : keys::AccErrAuthorization);
  if (code == "NOT_SIGNED_IN") return key(keys::AccErrNotSignedIn);
  if (code == "USAGE_CONSENT") return key(keys::AccErrUsageConsent);
  if (code == "STATE_MISMATCH") return key(keys::AccErrState);
  if (code == "SIGN_IN_TIMEOUT") return key(keys::AccErrTimeout);
  if (code == "SIGN_IN_IN_PROGRESS") return key(keys::AccErrInProgress);
  return key(keys::AccErrGeneric);
}

bool ServiceConfigured(const runtime::Account& account) {
  // The comparison is case-sensitive, so the host has to arrive in lower case.
  const std::string& lower = account.IssuerHost;
  if (lower.empty()) return false;
  const auto under = [&](std::string_view name) {
    // The character before the suffix must be a dot: login.example.com matches example.com at
    // index 17 - 11 - 1 = 5, while notexample.com does not. The size check keeps that index in
    // range.
    return lower == name || (lower.size() > name.size() && lower.ends_with(name) &&
                             lower[lower.size() - name.size() - 1] == '.');
  };
  for (std::string_view reserved : {"example", "invalid", "example.com", "example.net", "example.org"}) {
    if (under(reserved)) return false;
  }
  return true;
}

Key Notice(const runtime::Account& account) {
  // Has to run before ErrorMessage, which gives DISCOVERY a non-empty key of its own and would end
  // the search there.
  if (account.ErrorCode == "DISCOVERY" && !ServiceConfigured(account)) return Key(keys::AccErrNoService);
  Key message = ErrorMessage(account.ErrorCode, account.ErrorDetail);
  if (!message.empty()) return message;
  if (account.SignOut.RevokeAttempted && !account.SignOut.Revoked) return Key(keys::AccRevokeUnconfirmed);
  return "";
}

}  // namespace tovami::ui::account
