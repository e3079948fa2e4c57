#include "desktop/internal/account/session.h"

#include <algorithm>
#include <regex>

#include "desktop/infrastructure/accounterror/error.h"

namespace tovami::account {
namespace {

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

support::Result<std::string> Decode(std::string_view s) {
  if (s.size() % 4 == 1) return support::Fail(support::NewError("illegal base64 data: bad length"));
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = Value(s[i]);
    if (v < 0) return support::Fail(support::NewError("illegal base64 data at input byte " + std::to_string(i)));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string StringClaim(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

}  // namespace

support::Result<std::string> DecodeBase64URL(const std::string& text) {
  if (text.find('=') == std::string::npos) return Decode(text);
  if (text.size() % 4 != 0) return support::Fail(support::NewError("illegal base64 data: bad padding"));
  std::size_t end = text.find('=');
  if (text.size() - end > 2 || text.find_first_not_of('=', end) != std::string::npos)
    return support::Fail(support::NewError("illegal base64 data: bad padding"));
  return Decode(std::string_view(text).substr(0, end));
}

support::Result<Claims> DecodeClaims(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[1].empty()) return support::Fail(NewError("ENTITLEMENT", "jwt"));
  auto bytes = DecodeBase64URL(parts[1]);
  if (!bytes) return support::Fail(NewError("ENTITLEMENT", "jwt", bytes.error()));
  auto json = support::ParseJson(*bytes, kMaxClaimBytes);
  if (!json) return support::Fail(NewError("ENTITLEMENT", "jwt", json.error()));
  Claims claims;
  if (json->is_null()) return claims;
  if (!json->is_object())
    return support::Fail(NewError("ENTITLEMENT", "jwt", support::NewError("claims are not a JSON object")));
  for (auto& [k, v] : json->items()) claims[k] = v;
  return claims;
}

support::Result<std::vector<std::string>> Entitlements(const Claims& claims) {
  std::vector<std::string> out;
  auto it = claims.find("ent");
  if (it == claims.end() || it->second.is_null()) return out;
  if (!it->second.is_array()) return support::Fail(NewError("ENTITLEMENT", "ent_type"));
  for (const auto& e : it->second) {
    if (!e.is_string()) return support::Fail(NewError("ENTITLEMENT", "ent_type"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool ParseRFC3339(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(Z|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return false;
  int month = std::stoi(m[2]), day = std::stoi(m[3]), hour = std::stoi(m[4]), min = std::stoi(m[5]),
      sec = std::stoi(m[6]);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || min > 59 || sec > 59) return false;
  int year = std::stoi(m[1]);
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[month - 1] + (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0);
  if (day > max) return false;
  if (m[9].matched && (std::stoi(m[9]) > 23 || std::stoi(m[10]) > 59)) return false;
  return true;
}

bool ValidUsageConsent(const Claims& claims) {
  auto v = claims.find("usage_consent_version");
  auto at = claims.find("usage_consent_at");
  if (v == claims.end() || !v->second.is_string() || v->second.get<std::string>() != "usage-v1") return false;
  if (at == claims.end() || !at->second.is_string()) return false;
  return ParseRFC3339(at->second.get<std::string>());
}

support::Result<Session> SessionFromTokens(const std::string& issuer, support::WallTime now, const TokenSet& t) {
  if (t.AccessToken.empty()) return support::Fail(NewError("TOKEN", "missing_access_token"));
  if (t.AccessToken.find_first_of(" \t\r\n") != std::string::npos) return support::Fail(NewError("TOKEN", "access_token"));
  auto claims = DecodeClaims(t.AccessToken);
  if (!claims) return support::Fail(claims.error());
  std::string sub = StringClaim(*claims, "sub");
  if (sub.empty()) return support::Fail(NewError("ENTITLEMENT", "missing_sub"));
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
  const std::string& want = Entitlement.empty() ? std::string(kDefaultEntitlement) : Entitlement;
  return std::find(Entitlements.begin(), Entitlements.end(), want) != Entitlements.end();
}

}  // namespace tovami::account
