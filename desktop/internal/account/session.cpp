/*
 * Builds the in-memory session from a token answer. The access token's claims supply the subject,
 * entitlements and usage consent, and a fault in its subject or entitlements fails the whole
 * session. The ID token only fills in the profile, so a malformed one leaves those fields empty.
 */
#include "desktop/internal/account/session.h"

#include <algorithm>
#include <regex>

#include "core/support/jwt.h"
#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::account {
namespace {

// Absent and non-string claims both give "", so a numeric sub ends up as missing_sub.
std::string StringClaim(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

}  // namespace

support::Result<Claims> DecodeClaims(const std::string& token) {
  auto bytes = support::JwtPayload(token);
  if (!bytes) return support::Fail(accounterror::NewError("ENTITLEMENT", "jwt", bytes.error()));
  auto json = support::ParseJson(*bytes, kMaxClaimBytes);
  if (!json) return support::Fail(accounterror::NewError("ENTITLEMENT", "jwt", json.error()));
  Claims claims;
  // A JSON null payload counts as no claims; other non-objects are errors.
  if (json->is_null()) return claims;
  if (!json->is_object())
    return support::Fail(accounterror::NewError("ENTITLEMENT", "jwt", support::NewError("claims are not a JSON object")));
  for (auto& [k, v] : json->items()) claims[k] = v;
  return claims;
}

// A missing or null "ent" is an empty list, but one non-string element fails the whole list.
support::Result<std::vector<std::string>> Entitlements(const Claims& claims) {
  std::vector<std::string> out;
  auto it = claims.find("ent");
  if (it == claims.end() || it->second.is_null()) return out;
  if (!it->second.is_array()) return support::Fail(accounterror::NewError("ENTITLEMENT", "ent_type"));
  for (const auto& e : it->second) {
    if (!e.is_string()) return support::Fail(accounterror::NewError("ENTITLEMENT", "ent_type"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool ParseRFC3339(const std::string& text) {
  // Groups 9 and 10 are the offset's hours and minutes, unmatched after Z. The pattern admits only
  // short digit groups, so the conversions below cannot fail.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return false;
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), min = std::stoi(m[5]),
      sec = std::stoi(m[6]);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
  int year = std::stoi(m[1]);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February gets a 29th day in 2024 and 2000, but not in 1900.
  int max = days[month - 1] + (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0);
  if (day > max) return false;
  if (m[9].matched && (std::stoi(m[9]) > 23 || std::stoi(m[10]) > 59)) return false;
  return true;
}

// Consent needs both the exact version and a valid time; anything else reads as no consent.
bool ValidUsageConsent(const Claims& claims) {
  auto v = claims.find("usage_consent_version");
  auto at = claims.find("usage_consent_at");
  if (v == claims.end() || !v->second.is_string() || v->second.get<std::string>() != "usage-v1") return false;
  if (at == claims.end() || !at->second.is_string()) return false;
  return ParseRFC3339(at->second.get<std::string>());
}

support::Result<Session> SessionFromTokens(const std::string& issuer, support::WallTime now, const TokenSet& t) {
  if (t.AccessToken.empty()) return support::Fail(accounterror::NewError("TOKEN", "missing_access_token"));
  // The token is sent in a request header, where whitespace would split or break the value.
  if (t.AccessToken.find_first_of(" \t\r\n") != std::string::npos) return support::Fail(accounterror::NewError("TOKEN", "access_token"));
  auto claims = DecodeClaims(t.AccessToken);
  if (!claims) return support::Fail(claims.error());
  std::string sub = StringClaim(*claims, "sub");
  if (sub.empty()) return support::Fail(accounterror::NewError("ENTITLEMENT", "missing_sub"));
  auto ent = Entitlements(*claims);
  if (!ent) return support::Fail(ent.error());
  Session s;
  s.UsageConsent = ValidUsageConsent(*claims);
  s.Issuer = issuer;
  s.Subject = sub;
  s.Profile.Subject = sub;
  s.AccessToken = t.AccessToken;
  s.TokenType = t.TokenType.empty() ? "Bearer" : t.TokenType;
  s.Entitlements = std::move(*ent);
  // Without a positive lifetime, Expiry keeps its default.
  if (t.ExpiresIn > 0) s.Expiry = now + std::chrono::seconds(t.ExpiresIn);
  if (!t.IDToken.empty()) {
    if (auto id = DecodeClaims(t.IDToken)) {
      s.Profile.Name = StringClaim(*id, "name");
      s.Profile.Email = StringClaim(*id, "email");
      s.Profile.Picture = StringClaim(*id, "picture");
      s.Profile.Locale = StringClaim(*id, "locale");
    }
  }
  return s;
}

bool Session::HasHostedSync() const {
  // The conditional yields a temporary string, which the const reference keeps alive until the
  // method returns.
  const std::string& want = Entitlement.empty() ? std::string(kDefaultEntitlement) : Entitlement;
  return std::find(Entitlements.begin(), Entitlements.end(), want) != Entitlements.end();
}

}  // namespace tovami::account
